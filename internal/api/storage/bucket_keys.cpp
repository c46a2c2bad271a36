// Bucket access keys: listing, creation through the pool, revocation.
#include "internal/api/storage/bucket_keys.h"

#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/storage/records.h"
#include "internal/api/storage/s3_pool.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/events/events.h"
#include "internal/json/writer.h"
#include "internal/text/cut.h"

namespace quorvel::api::storage {

namespace {

using Json = nlohmann::json;
using db::JSONForm;
using db::Omit;

// EXISTS always returns exactly one boolean row, so queryRow never comes back empty; false covers
// a missing bucket, another tenant's bucket and a deleted bucket alike.
const char* const kBucketOfTenant =
    "SELECT EXISTS (SELECT 1 FROM s3_buckets WHERE id = $1 AND tenant_id = $2 AND status <> 'deleted')";
// Only active keys are listed, newest first with id breaking ties; secret_key is not selected.
const char* const kListKeys =
    "SELECT id, tenant_id, name, access_key, status, rotated_at, created_at FROM s3_keys"
    " WHERE tenant_id = $1 AND status = 'active' ORDER BY created_at DESC, id";
// secret_key stores the wrapped secret, with kek_id naming the key it was wrapped with; created_at
// comes from the database and is returned for the answer.
const char* const kInsertKey =
    "INSERT INTO s3_keys (id, tenant_id, name, access_key, secret_key, kek_id, status)"
    " VALUES ($1, $2, $3, $4, $5, $6, 'active') RETURNING created_at";
// One statement finds and revokes: of two revocations at once only one
// changes the row, so the rotation's event is recorded once.
const char* const kRevokeKey =
    "UPDATE s3_keys SET status = 'revoked', rotated_at = now()"
    " WHERE id = $1 AND tenant_id = $2 AND status = 'active' RETURNING access_key";

// rotated_at is left out while it is null.
constexpr db::JSONField kKeyFields[] = {
    {"id", JSONForm::text},
    {"tenant_id", JSONForm::text},
    {"name", JSONForm::text},
    {"access_key", JSONForm::text},
    {"status", JSONForm::text},
    {"rotated_at", JSONForm::time, Omit::whenNull},
    {"created_at", JSONForm::time},
};

constexpr const char* kErrBadBucketID = "bad bucket id";
constexpr const char* kErrBadKeyID = "bad key id";
constexpr const char* kErrBucketNotFound = "bucket not found";
constexpr const char* kErrKeyNotFound = "key not found";
constexpr const char* kErrName = "name must be lowercase alphanumeric (dashes allowed)";
constexpr const char* kErrPoolNotRunning = "object storage pool is not running yet";
// Used when the body has no name or an empty one, and it must still pass labelPattern.
constexpr const char* kDefaultKeyName = "default";
// How much of the pool's error an answer quotes.
constexpr std::size_t kPoolErrorCut = 200;

// The IDs are taken by value so they stay alive across the co_await; a missing bucket, one owned
// by another tenant or a deleted one all answer 404.
async::Task<void> requireTenantBucket(Server& s, Request& r, std::string bucketID, std::string tenantID) {
  const db::Params params{bucketID, tenantID};
  db::Result found = co_await s.pool().queryRow(r.ctx, kBucketOfTenant, params);
  if (!found.boolean(0, 0)) throw ClientError(404, kErrBucketNotFound);
}

// The key of the path among the tenant's active keys, revoked. The bucket
// of the path is not read: the key is the tenant's, not the bucket's.
struct RevokedKey {
  std::string id;
  std::string accessKey;
};
// Reads keyId from the path and revokes it in one statement; an unknown key, another tenant's key
// and an already revoked key all answer 404.
async::Task<RevokedKey> revokeKey(Server& s, Request& r, std::string tenantID) {
  const std::string id = requirePathUUID(r, "keyId", kErrBadKeyID);
  const db::Params params{id, tenantID};
  db::Result revoked = co_await s.pool().exec(r.ctx, kRevokeKey, params);
  if (revoked.empty()) throw ClientError(404, kErrKeyNotFound);
  co_return RevokedKey{id, revoked.str(0, 0)};
}

}  // namespace

// The bucket is checked first, so a bad bucket ID answers 404 even though the listing is of the
// whole tenant. Endpoint and region are captured once for all rows.
async::Task<void> handleListBucketKeys(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string bucketID = requirePathUUID(r, "id", kErrBadBucketID);
  co_await requireTenantBucket(s, r, bucketID, t.ID);
  const db::Params params{t.ID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListKeys, params);
  const RecordWrite record = [endpoint = s3Endpoint(s.cfg()), region = s3Region(s.cfg())](
                                 json::Writer& out, const db::Result& rows, int i) {
    out.beginObject();
    db::writeFields(out, rows, i, kKeyFields);
    writeS3Place(out, endpoint, region);
    out.endObject();
  };
  co_await writeRecordsJSON(w, r, 200, std::move(rows), record);
}

// The body and the bucket are checked before the pool is contacted, so a rejected request never
// creates a key in the pool.
async::Task<void> handleCreateBucketKey(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string bucketID = requirePathUUID(r, "id", kErrBadBucketID);
  std::string name;
  JsonRecord body;
  body.field("name", &name);
  co_await requireJSON(r, body);
  if (name.empty()) name = kDefaultKeyName;
  if (!matches(labelPattern, name)) throw ClientError(400, kErrName);
  co_await requireTenantBucket(s, r, bucketID, t.ID);

  const S3Pool pool = co_await tenantS3Pool(s, r.ctx);
  // A pool that is not running answers 503 before any client is built.
  if (pool.status != "running") throw ClientError(503, kErrPoolNotRunning);
  const garage::Client client = co_await s3PoolClient(s, r.ctx, pool);
  // The pool's own name for the key; several keys may share it.
  const std::string poolName = "quorv-" + t.Slug + "-" + name;
  const garage::AccessKey key = co_await client.CreateKey(r.ctx, poolName);
  // The pool's error is quoted only up to kPoolErrorCut.
  if (!key.ok()) throw ClientError(503, "pool key creation failed: " + text::cutText(key.err, kPoolErrorCut));

  // From here on a failure leaves the key in the pool without a row; the
  // worker program never grants it, so it opens nothing.
  crypto::Result<Server::StoredSecret> sealed = co_await s.wrapSecret(r.ctx, key.secretAccessKey);
  if (sealed.err) throw std::runtime_error("bucket key wrap: " + sealed.err.text());
  const std::string id = auth::newUUID();
  const db::Params row{id, t.ID, name, key.accessKeyId, sealed.value.text, sealed.value.kekID};
  db::Result inserted = co_await s.pool().queryRow(r.ctx, kInsertKey, row);

  const Json event{{"key_id", id}, {"name", name}, {"access_key", key.accessKeyId}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "s3_key_created", event);

  // Written through db::writeTime, so the time has the same form as the listing's created_at.
  const std::string createdAt = inserted.str(0, 0);
  const std::string endpoint = s3Endpoint(s.cfg());
  answerWritten(w, 201, [&](json::Writer& out) {
    out.beginObject();
    out.key("id").string(id);
    out.key("tenant_id").string(t.ID);
    out.key("name").string(name);
    out.key("access_key").string(key.accessKeyId);
    out.key("secret_key").string(key.secretAccessKey);
    out.key("status").string("active");
    out.key("created_at");
    db::writeTime(out, createdAt);
    writeS3Place(out, endpoint, s3Region(s.cfg()));
    out.endObject();
  });
}

// Only revokes the key and records s3_key_rotated; no new key is made here.
async::Task<void> handleRotateBucketKey(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const RevokedKey key = co_await revokeKey(s, r, t.ID);
  const Json event{{"key_id", key.id}, {"access_key", key.accessKey}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "s3_key_rotated", event);
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "revoked"}});
}

// Revokes in the same way as rotation but records no event.
async::Task<void> handleDeleteBucketKey(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  co_await revokeKey(s, r, t.ID);
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "revoked"}});
}

}  // namespace quorvel::api::storage
