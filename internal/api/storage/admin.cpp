// The gateway's S3 feed and the operators' storage views.
#include "internal/api/storage/admin.h"

#include <optional>
#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/storage/records.h"
#include "internal/api/storage/s3_pool.h"
#include "internal/api/values.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/writer.h"

namespace quorvel::api::storage {

namespace {

using db::JSONForm;
using db::Omit;

// The oldest running pool with an address whose deployment runs on a known
// node in the scope $1 (a cluster, or null for all).
const char* const kSelectFeedPool =
    "SELECT n.ip, COALESCE(p.port, 0) FROM s3_pools p"
    " JOIN deployments d ON d.id = p.deployment_id JOIN nodes n ON n.id = d.node_id"
    " WHERE p.status = 'running' AND p.vm_ip IS NOT NULL AND ($1::uuid IS NULL OR d.cluster_id = $1::uuid)"
    " ORDER BY p.created_at LIMIT 1";
// Binds the platform tenant's ID; the newest active key named 'platform-backup' wins, and its
// secret_key column holds the wrapped secret that handleGatewayS3 unwraps before answering.
const char* const kSelectPlatformKey =
    "SELECT access_key, secret_key FROM s3_keys"
    " WHERE tenant_id = $1 AND name = 'platform-backup' AND status = 'active' ORDER BY created_at DESC LIMIT 1";
// Only ready buckets go into the feed, sorted by name so the feed's "buckets" object lists its
// keys in a stable order.
const char* const kSelectPlatformBuckets =
    "SELECT name FROM s3_buckets WHERE tenant_id = $1 AND status = 'ready' ORDER BY name";

// The LEFT JOINs keep pools that have no deployment or volume; node_id, vm_id and volume_id then
// come back null and kPoolFields drops them. id breaks ties between equal created_at values so the
// order is the same on every read.
const char* const kListPools =
    "SELECT p.id, p.slug, p.version, p.size_mb, p.status, p.vm_ip, COALESCE(p.port, 0) AS port, p.health,"
    " p.error, d.node_id, d.vm_id, v.id AS volume_id, p.created_at, p.updated_at"
    " FROM s3_pools p LEFT JOIN deployments d ON d.id = p.deployment_id LEFT JOIN volumes v ON v.id = p.volume_id"
    " ORDER BY p.created_at, p.id";
// The JSON form of each kListPools row: vm_id is dropped when it is empty as well as when it is
// null, and health is written as a JSON document rather than as text.
constexpr db::JSONField kPoolFields[] = {
    {"id", JSONForm::text},
    {"slug", JSONForm::text},
    {"version", JSONForm::text},
    {"size_mb", JSONForm::integer},
    {"status", JSONForm::text},
    {"vm_ip", JSONForm::text, Omit::whenNull},
    {"port", JSONForm::integer},
    {"health", JSONForm::document, Omit::whenNull},
    {"error", JSONForm::text, Omit::whenNull},
    {"node_id", JSONForm::text, Omit::whenNull},
    {"vm_id", JSONForm::text, Omit::whenNullOrEmpty},
    {"volume_id", JSONForm::text, Omit::whenNull},
    {"created_at", JSONForm::time},
    {"updated_at", JSONForm::time},
};

// The order expression is the one of the index s3_buckets_attention_idx, so
// the first rows are read from the index without sorting every bucket.
const std::string kListAdminBuckets =
    "SELECT b.id, b.slug, b.name, b.status, b.quota_bytes, b.retention_days, b.usage_bytes, b.usage_objects,"
    " b.error, t.slug AS tenant_slug, b.created_at FROM s3_buckets b JOIN tenants t ON t.id = b.tenant_id"
    " WHERE b.status <> 'deleted'"
    " ORDER BY (CASE b.status WHEN 'degraded' THEN 0 WHEN 'provisioning' THEN 1 ELSE 2 END), b.created_at DESC"
    " LIMIT " + std::to_string(kAdminBucketLimit);
// A null quota_bytes or retention_days means no quota or no expiry, so those keys are left out
// instead of being written as null.
constexpr db::JSONField kAdminBucketFields[] = {
    {"id", JSONForm::text},
    {"slug", JSONForm::text},
    {"name", JSONForm::text},
    {"status", JSONForm::text},
    {"quota_bytes", JSONForm::integer, Omit::whenNull},
    {"retention_days", JSONForm::integer, Omit::whenNull},
    {"usage_bytes", JSONForm::integer},
    {"usage_objects", JSONForm::integer},
    {"error", JSONForm::text, Omit::whenNull},
    {"tenant_slug", JSONForm::text},
    {"created_at", JSONForm::time},
};

// Unlike the tenant queries, this has no tenant filter, so an operator can open any tenant's
// bucket; deleted buckets answer 404. handleAdminBucketDetail reads tenant_id from this row by
// name to find the keys.
const std::string kSelectAdminBucket = std::string("SELECT ") + kBucketColumns +
                                       ", t.slug AS tenant_slug FROM s3_buckets b JOIN tenants t ON t.id = b.tenant_id"
                                       " WHERE b.id = $1 AND b.status <> 'deleted'";
// secret_key is not selected, so the detail view never carries a secret.
const char* const kSelectTenantKeys =
    "SELECT id, name, access_key, status, created_at FROM s3_keys WHERE tenant_id = $1 AND status = 'active'";
constexpr db::JSONField kDetailKeyFields[] = {
    {"id", JSONForm::text},
    {"name", JSONForm::text},
    {"access_key", JSONForm::text},
    {"status", JSONForm::text},
    {"created_at", JSONForm::time},
};

// A missing pool or key answers 404; a key that exists but cannot be unwrapped answers 503.
constexpr const char* kErrPoolNotRunning = "object storage pool not running";
constexpr const char* kErrNoPlatformKey = "platform storage key not provisioned yet";
constexpr const char* kErrPlatformKeyUnavailable = "platform storage key unavailable";

// Wraps one row's fields in a JSON object; the pool list, the bucket list and the detail's keys
// all use it, each with its own field table.
void writeRecords(json::Writer& out, const db::Result& rows, int row, std::span<const db::JSONField> fields) {
  out.beginObject();
  db::writeFields(out, rows, row, fields);
  out.endObject();
}

// Owns everything writeDetail needs, so the handler can finish its reads and then move the whole
// set into the stream's write closure.
struct BucketDetail {
  db::Result bucket;
  db::Result keys;
  std::string endpoint;
  std::string region;
};

// Writes {"bucket":{...},"tenant_slug":...,"keys":[...]} followed by the fields of writeS3Place,
// all in one object.
async::Task<void> writeDetail(http::JSONStream& stream, BucketDetail d) {
  json::Writer& out = stream.json();
  out.beginObject();
  out.key("bucket").beginObject();
  writeBucketFields(out, d.bucket, 0);
  out.endObject();
  out.key("tenant_slug").string(d.bucket.view(0, d.bucket.column("tenant_slug")));
  out.key("keys").beginArray();
  for (int i = 0; i < d.keys.rows(); ++i) {
    writeRecords(out, d.keys, i, kDetailKeyFields);
    // Flushes between keys whenever the stream's buffer is full, so a long key list is not held in
    // memory all at once.
    if (stream.full()) co_await stream.flush();
  }
  out.endArray();
  writeS3Place(out, d.endpoint, d.region);
  out.endObject();
}

}  // namespace

// Runs three reads in order (pool, platform key, buckets); the first two can fail with 404 or 503
// before anything is written.
async::Task<void> handleGatewayS3(Server& s, Response& w, Request& r) {
  // With no cluster scope the parameter is null, and the query then matches pools of every
  // cluster.
  const std::optional<std::string> scope = gatewayClusterFrom(r);
  const db::Params scoped{db::Param(scope)};
  db::Result pool = co_await s.pool().exec(r.ctx, kSelectFeedPool, scoped);
  // COALESCE turns a missing port into 0, so no row, an empty IP, or a port of 0 or less all count
  // as "not running".
  if (pool.empty() || pool.str(0, 0).empty() || pool.i64(0, 1) <= 0) throw ClientError(404, kErrPoolNotRunning);
  const std::string endpoint = "http://" + pool.str(0, 0) + ":" + std::to_string(pool.i64(0, 1));

  const db::Params platform{PlatformTenantID};
  db::Result key = co_await s.pool().exec(r.ctx, kSelectPlatformKey, platform);
  if (key.empty()) throw ClientError(404, kErrNoPlatformKey);
  const std::string accessKey = key.str(0, 0);
  // The secret is unwrapped in the context of the s3_keys table and this access key; an error or
  // an empty result answers 503.
  crypto::Result<std::string> secret = co_await s.unwrapSecret(r.ctx, std::nullopt, "s3_keys", accessKey, key.str(0, 1));
  if (secret.err || secret.value.empty()) throw ClientError(503, kErrPlatformKeyUnavailable);

  db::Result buckets = co_await s.pool().exec(r.ctx, kSelectPlatformBuckets, platform);
  // "endpoint" is the pool's internal address, while "host" and "region" come from the
  // configuration.
  answerWritten(w, 200, [&](json::Writer& out) {
    out.beginObject();
    out.key("endpoint").string(endpoint);
    out.key("host").string(s3Endpoint(s.cfg()));
    out.key("region").string(s3Region(s.cfg()));
    out.key("access_key").string(accessKey);
    out.key("secret_key").string(secret.value);
    out.key("buckets").beginObject();
    // Each bucket name maps to itself.
    for (int i = 0; i < buckets.rows(); ++i) out.key(buckets.view(i, 0)).string(buckets.view(i, 0));
    out.endObject();
    out.endObject();
  });
}

async::Task<void> handleAdminS3Pool(Server& s, Response& w, Request& r) {
  db::Result rows = co_await s.pool().exec(r.ctx, kListPools);
  const RecordWrite record = [](json::Writer& out, const db::Result& rows, int i) {
    writeRecords(out, rows, i, kPoolFields);
  };
  co_await writeRecordsJSON(w, r, 200, std::move(rows), record);
}

async::Task<void> handleAdminBuckets(Server& s, Response& w, Request& r) {
  db::Result rows = co_await s.pool().exec(r.ctx, kListAdminBuckets);
  const RecordWrite record = [](json::Writer& out, const db::Result& rows, int i) {
    writeRecords(out, rows, i, kAdminBucketFields);
  };
  co_await writeRecordsJSON(w, r, 200, std::move(rows), record);
}

// Reads the bucket first, then its tenant's keys, and streams the result only after both reads
// succeed.
async::Task<void> handleAdminBucketDetail(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", "bad bucket id");
  const db::Params params{id};
  BucketDetail d;
  d.bucket = co_await s.pool().exec(r.ctx, kSelectAdminBucket, params);
  if (d.bucket.empty()) throw ClientError(404, "bucket not found");
  // Keys belong to the tenant, not to the bucket, so they are looked up by the tenant_id of the
  // bucket row.
  const db::Params tenant{d.bucket.str(0, "tenant_id")};
  d.keys = co_await s.pool().exec(r.ctx, kSelectTenantKeys, tenant);
  d.endpoint = s3Endpoint(s.cfg());
  d.region = s3Region(s.cfg());
  // d is moved into the closure so the results outlive this frame while writeJSONStream runs it.
  const JSONWrite write = [d = std::move(d)](http::JSONStream& out) { return writeDetail(out, d); };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::storage
