// Tenant KMS keys: transit keys in a pool, metadata and the use count here.
#include "internal/api/secrets/kms_keys.h"

#include <optional>
#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/secrets/rows.h"
#include "internal/api/secrets/selection.h"
#include "internal/api/server.h"
#include "internal/api/tenants/quota.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/events/events.h"
#include "internal/log/logger.h"

namespace quorvel::api::secrets {

namespace {

using Json = nlohmann::ordered_json;

// Both kInsertKey's RETURNING and kListKeys select this column list, so a newly created key and a
// listed one come back with the same columns and can share kKmsKeyRecord; a column added here
// needs its field there too.
#define QUORVEL_KMS_KEY_COLUMNS "id, tenant_id, name, key_type, status, usage_count, error, created_at, updated_at"
// Maps each column of QUORVEL_KMS_KEY_COLUMNS to its JSON form. The error member is left out when
// null, so a key without an error carries no "error" member at all.
constexpr db::JSONField kKmsKeyRecord[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"key_type", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"usage_count", db::JSONForm::integer},
    {"error", db::JSONForm::textOrNull, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};

// Only keys that are not deleted count against max_kms_keys, so deleting a key frees its place in
// the quota.
const char* const kCountLiveKeys = "SELECT count(*) FROM kms_keys WHERE tenant_id = $1 AND status <> 'deleted'";
// This has no status filter, so another tenant's deleted key still holds its path. A clash with
// the caller's own key name is not caught here; the insert's unique violation catches it.
const char* const kPathHeldElsewhere =
    "SELECT EXISTS (SELECT 1 FROM kms_keys WHERE path = $1 AND tenant_id <> $2)";
// The row starts as 'ready' because the pool's transit key is already created before this insert
// runs.
const char* const kInsertKey =
    "INSERT INTO kms_keys (id, tenant_id, name, key_type, path, status) VALUES ($1, $2, $3, $4, $5, 'ready')"
    " RETURNING " QUORVEL_KMS_KEY_COLUMNS;
// Newest first; id breaks ties between keys created at the same instant, so the order is stable
// from one call to the next.
const char* const kListKeys = "SELECT " QUORVEL_KMS_KEY_COLUMNS
                              " FROM kms_keys WHERE tenant_id = $1 AND status <> 'deleted'"
                              " ORDER BY created_at DESC, id";
// Encrypt and decrypt accept only a ready key; a deleted key of the tenant answers 404 here, just
// like a key id that does not exist.
const char* const kSelectReadyKey =
    "SELECT path, name FROM kms_keys WHERE id = $1 AND tenant_id = $2 AND status = 'ready'";
// Any status, deleted included, so a delete of an already deleted key still reaches the pool and
// answerDeleted.
const char* const kSelectAnyKey = "SELECT path FROM kms_keys WHERE id = $1 AND tenant_id = $2";
// One statement, so uses that run at once are all counted.
const char* const kCountUse =
    "UPDATE kms_keys SET usage_count = usage_count + 1, updated_at = now() WHERE id = $1";
// A soft delete: the row and its path remain, and kPathHeldElsewhere keeps counting that path.
const char* const kDeleteKey =
    "UPDATE kms_keys SET status = 'deleted', updated_at = now() WHERE id = $1 AND tenant_id = $2";
// Every tenant's live keys, most used first, capped at 200 rows; created_at and id order keys with
// the same count.
const char* const kAdminKeys =
    "SELECT k.id, k.tenant_id, t.slug AS tenant_slug, k.name, k.key_type, k.status, k.usage_count, k.created_at"
    " FROM kms_keys k JOIN tenants t ON t.id = k.tenant_id WHERE k.status <> 'deleted'"
    " ORDER BY k.usage_count DESC, k.created_at DESC, k.id LIMIT 200";
// Same order as kAdminKeys' columns, with tenant_slug coming from the joined tenants row.
constexpr db::JSONField kAdminKey[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"tenant_slug", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"key_type", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"usage_count", db::JSONForm::integer},
    {"created_at", db::JSONForm::time},
};

constexpr const char* kErrInvalidID = "invalid key id";
constexpr const char* kErrNotFound = "kms key not found";
constexpr const char* kErrNameInUse = "kms key name already in use";

// A use of the tenant's ready key: the id from the path, the one text
// member of the body, the key's path and name, and the pool to ask. The
// checks come in their order: the id, the body (one that does not decode is
// refused as an empty member), the key, the pool.
struct KeyUse {
  // text is the value of the body member named by keyUse's caller: the plaintext for encrypt, the
  // ciphertext for decrypt.
  std::string id, text, path, name;
  ResolvedPool pool;
};
// refusal is the 400 text used both for a body that does not decode and for a member that is
// missing or empty.
async::Task<KeyUse> keyUse(Server& s, Request& r, const char* member, const std::string& refusal) {
  KeyUse use;
  use.id = requirePathUUID(r, "id", kErrInvalidID);
  JsonRecord body;
  body.field(member, &use.text);
  if (!(co_await decodeJSON(r, body)).empty() || use.text.empty()) throw ClientError(400, refusal);
  // The lookup uses both the key id and the calling tenant's id, so another tenant's key id gets
  // the same 404 as an unknown id.
  const db::Result key = co_await tenantRowOr404(s, r, kSelectReadyKey, use.id, tenantFrom(r).ID, kErrNotFound);
  use.path = key.str(0, 0);
  use.name = key.str(0, 1);
  // The pool is checked only after the key is found, so an unknown key answers 404 even while no
  // pool is healthy.
  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, kErrPoolUnavailable);
  use.pool = std::move(*pool);
  co_return use;
}

// A successful use: counted (a failed count does not undo the use) and
// recorded.
async::Task<void> recordUse(Server& s, Request& r, const std::string& tenantID, const std::string& id,
                            const std::string& name, const char* eventType) {
  // Captures by reference; this is safe only because bestEffort awaits it at once, inside this
  // frame.
  auto count = [&]() -> async::Task<void> {
    const db::Params params{id};
    co_await s.pool().exec(r.ctx, kCountUse, params);
  };
  // bestEffort logs a failed count under this label rather than throwing, so the answer still goes
  // out; the event is emitted either way.
  co_await bestEffort(s.logger(), "kms key use count", count);
  const nlohmann::json event{{"key_id", id}, {"name", name}};
  co_await events::Emit(r.ctx, s.pool(), tenantID, eventType, event);
}

}  // namespace

async::Task<void> handleListKmsKeys(Server& s, Response& w, Request& r) {
  // $1 of kListKeys is the calling tenant, bound by answerTenantRows.
  co_await answerTenantRows(s, w, r, kListKeys, kKmsKeyRecord);
}

async::Task<void> handleCreateKmsKey(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  std::string name, keyType;
  JsonRecord body;
  body.field("name", &name).field("key_type", &keyType);
  co_await requireJSON(r, body);
  if (!matches(labelPattern, name)) throw ClientError(400, "name must be lowercase alphanumeric (dashes allowed)");
  // An absent or empty key_type falls back to aes256-gcm before the check below.
  if (keyType.empty()) keyType = "aes256-gcm";
  if (keyType != "aes256-gcm" && keyType != "ed25519") {
    throw ClientError(400, "key_type must be aes256-gcm or ed25519");
  }

  // A missing limit becomes 0, meaning no quota. With a limit of 5 and 5 live keys, 5 >= 5 gives
  // 429; with 4 live keys the create goes on.
  const long long limit = (co_await tenants::tenantLimit(s, r, t.ID, "max_kms_keys")).value_or(0);
  if (limit > 0) {
    const db::Params params{t.ID};
    db::Result count = co_await s.pool().queryRow(r.ctx, kCountLiveKeys, params);
    if (count.i64(0, 0) >= limit) {
      throw ClientError(429, "kms keys quota exceeded (max_kms_keys=" + std::to_string(limit) + ")");
    }
  }

  // Slugs and names may both hold dashes, so two tenants can join to one
  // path ("a-b" + "c", "a" + "b-c"): the pool's key is never shared.
  const std::string path = "transit/keys/" + t.Slug + "-" + name;
  {
    // For tenant slug "acme" and name "billing", path is "transit/keys/acme-billing".
    const db::Params params{path, t.ID};
    db::Result held = co_await s.pool().queryRow(r.ctx, kPathHeldElsewhere, params);
    if (held.boolean(0, 0)) throw ClientError(409, kErrNameInUse);
  }

  // The pool is asked only after the name, type, quota and path checks have all passed.
  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, kErrPoolUnavailable);
  // The pool's key is created before the row; a pool error answers 503 and no row is inserted.
  if (bao::Error err = co_await pool->client.TransitCreateKey(r.ctx, path, keyType)) {
    throw ClientError(503, poolFailure("secrets pool write failed: ", err));
  }

  const std::string id = auth::newUUID();
  db::Result row;
  try {
    const db::Params params{id, t.ID, name, keyType, path};
    // The RETURNING row is kept so the 201 answer comes straight from the stored columns.
    row = co_await s.pool().exec(r.ctx, kInsertKey, params);
  } catch (const db::Error& e) {
    // The tenant's own name, or a path another tenant took meanwhile.
    if (e.isUniqueViolation()) throw ClientError(409, kErrNameInUse);
    // Any database error other than a unique violation propagates unchanged.
    throw;
  }

  const nlohmann::json event{{"key_id", id}, {"name", name}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "kms_key_created", event);
  // The event is emitted before the answer is written, so a failed emit means no 201 is sent.
  co_await writeRowJSON(w, r, 201, std::move(row), kKmsKeyRecord);
}

async::Task<void> handleKmsEncrypt(Server& s, Response& w, Request& r) {
  const KeyUse use = co_await keyUse(s, r, "plaintext", "plaintext is required");
  bao::Result<std::string> sealed = co_await use.pool.client.TransitEncrypt(r.ctx, use.path, use.text);
  if (sealed.err) throw ClientError(503, poolFailure("secrets pool encrypt failed: ", sealed.err));
  // Only a successful pool call is counted and recorded; a failed encrypt throws before this line.
  co_await recordUse(s, r, tenantFrom(r).ID, use.id, use.name, "kms_encrypt");
  writeJSON(w, 200, Json{{"ciphertext", sealed.value}});
}

async::Task<void> handleKmsDecrypt(Server& s, Response& w, Request& r) {
  const KeyUse use = co_await keyUse(s, r, "ciphertext", "ciphertext is required");
  bao::Result<std::string> opened = co_await use.pool.client.TransitDecrypt(r.ctx, use.path, use.text);
  if (opened.err) {
    // A pool that never answered has said nothing about the ciphertext.
    if (opened.err.kind() == bao::Error::Kind::kNoAnswer) throw ClientError(503, kErrPoolUnavailable);
    // Every pool error other than no answer is reported as a bad ciphertext or wrong key, with
    // 422.
    throw ClientError(422, "decrypt failed (wrong key, tampered ciphertext)");
  }
  co_await recordUse(s, r, tenantFrom(r).ID, use.id, use.name, "kms_decrypt");
  writeJSON(w, 200, Json{{"plaintext", opened.value}});
}

async::Task<void> handleDeleteKmsKey(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  // kSelectAnyKey ignores status, so the stored path is found even for a key already marked
  // deleted.
  const std::string path = (co_await tenantRowOr404(s, r, kSelectAnyKey, id, t.ID, kErrNotFound)).str(0, 0);

  // Without a pool the key would stay usable there while the row said deleted.
  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, kErrPoolUnavailable);
  // A pool that answers with an error is only logged; the row below is still marked deleted.
  if (bao::Error err = co_await pool->client.TransitDeleteKey(r.ctx, path)) {
    s.logger().warn("kms key pool delete failed", {{"key", id}, {"err", err.text()}});
  }

  const nlohmann::json event{{"key_id", id}};
  // kDeleteKey binds the id and the calling tenant, and answerDeleted writes the 204 and emits
  // kms_key_deleted.
  co_await answerDeleted(s, w, r, kDeleteKey, id, t.ID, "kms_key_deleted", event);
}

async::Task<void> handleAdminKmsKeys(Server& s, Response& w, Request& r) {
  // Runs without parameters; the query itself caps the list at 200 rows.
  db::Result rows = co_await s.pool().exec(r.ctx, kAdminKeys);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kAdminKey);
}

}  // namespace quorvel::api::secrets
