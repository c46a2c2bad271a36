// Tenant secrets: the value in a pool's key-value engine, the metadata row
// here.
#include "internal/api/secrets/tenant_secrets.h"

#include <chrono>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/secrets/rows.h"
#include "internal/api/secrets/selection.h"
#include "internal/api/server.h"
#include "internal/api/services/kit.h"
#include "internal/api/tenants/quota.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/events/events.h"
#include "internal/json/writer.h"
#include "internal/log/logger.h"

namespace quorvel::api::secrets {

namespace {

using Json = nlohmann::ordered_json;

// The columns kSecretRecord reads, by name.
#define QUORVEL_SECRET_COLUMNS                                                                                    \
  "id, tenant_id, slug, status, version, max_versions, ttl_seconds, expires_at, last_rotated_at, error, created_at, " \
  "updated_at"
// The field order here is the key order of every record answer. ttl_seconds, expires_at,
// last_rotated_at and error are left out when null.
constexpr db::JSONField kSecretRecord[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"version", db::JSONForm::integer},
    {"max_versions", db::JSONForm::integer},
    {"ttl_seconds", db::JSONForm::integer, db::Omit::whenNull},
    {"expires_at", db::JSONForm::timeOrNull, db::Omit::whenNull},
    {"last_rotated_at", db::JSONForm::timeOrNull, db::Omit::whenNull},
    {"error", db::JSONForm::textOrNull, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};
// The member a secret past its lifetime shows as "expired".
constexpr std::size_t kSecretStatusField = 3;
// secretRecord splits the fields at this index to put "expired" in place of status, so the assert
// keeps the index on the status field if the fields are reordered.
static_assert(kSecretRecord[kSecretStatusField].key == "status");

// Deleted rows are not counted, so deleting a secret frees quota for a new one.
const char* const kCountLiveSecrets = "SELECT count(*) FROM secrets WHERE tenant_id = $1 AND status <> 'deleted'";
// No status filter, so the slug of a deleted secret still counts as taken for create.
const char* const kSlugTaken = "SELECT EXISTS (SELECT 1 FROM secrets WHERE tenant_id = $1 AND slug = $2)";
// A new secret starts ready at version 1 with last_rotated_at now. $6 is the expiry computed from
// this server's clock, or null without a lifetime.
const char* const kInsertSecret =
    "INSERT INTO secrets (id, tenant_id, slug, path, status, version, ttl_seconds, expires_at, last_rotated_at)"
    " VALUES ($1, $2, $3, $4, 'ready', 1, $5, $6::timestamptz, now())"
    " RETURNING " QUORVEL_SECRET_COLUMNS;
// Newest first, with id breaking ties.
const char* const kListSecrets = "SELECT " QUORVEL_SECRET_COLUMNS
                                 " FROM secrets WHERE tenant_id = $1 AND status <> 'deleted'"
                                 " ORDER BY created_at DESC, id";
// $3: the server's current time, against which the expiry is judged.
const char* const kSelectSecret = "SELECT " QUORVEL_SECRET_COLUMNS
                                  ", path, expires_at IS NOT NULL AND expires_at < $3::timestamptz AS expired"
                                  " FROM secrets WHERE id = $1 AND tenant_id = $2";
// No status filter: patch, rotate and delete find a secret in any status, deleted ones included.
const char* const kSelectSecretRef = "SELECT slug, path, version FROM secrets WHERE id = $1 AND tenant_id = $2";
// An absent max_versions keeps the stored one; an absent lifetime removes
// the expiry.
const char* const kPatchSecret =
    "UPDATE secrets SET ttl_seconds = $3, expires_at = $4::timestamptz,"
    " max_versions = COALESCE($5, max_versions), updated_at = now() WHERE id = $1 AND tenant_id = $2";
// The expiry restarts from the database clock at each rotation while the row keeps a lifetime. The
// error is cleared and the status set back to ready.
const char* const kRotateSecret =
    "UPDATE secrets SET version = $3, last_rotated_at = $4::timestamptz,"
    " expires_at = CASE WHEN ttl_seconds IS NULL THEN NULL ELSE now() + ttl_seconds * interval '1 second' END,"
    " status = 'ready', error = NULL, updated_at = now()"
    " WHERE id = $1 AND tenant_id = $2 RETURNING " QUORVEL_SECRET_COLUMNS;
// Soft delete: the row stays, so kSlugTaken still sees its slug and the admin list drops it.
const char* const kDeleteSecret =
    "UPDATE secrets SET status = 'deleted', updated_at = now() WHERE id = $1 AND tenant_id = $2";
// Degraded secrets first, for the operator's eye, then the newest.
const char* const kAdminSecrets =
    "SELECT s.id, s.tenant_id, t.slug AS tenant_slug, s.slug, s.status, s.version, s.ttl_seconds, s.expires_at,"
    " s.last_rotated_at, s.created_at FROM secrets s JOIN tenants t ON t.id = s.tenant_id"
    " WHERE s.status <> 'deleted' ORDER BY (s.status = 'degraded') DESC, s.created_at DESC, s.id LIMIT 200";
constexpr db::JSONField kAdminSecret[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"tenant_slug", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"version", db::JSONForm::integer},
    {"ttl_seconds", db::JSONForm::integer, db::Omit::whenNull},
    {"expires_at", db::JSONForm::timeOrNull, db::Omit::whenNull},
    {"last_rotated_at", db::JSONForm::timeOrNull, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
};

constexpr const char* kErrInvalidID = "invalid secret id";
constexpr const char* kErrNotFound = "secret not found";
constexpr const char* kErrSlugInUse = "secret slug already in use";
constexpr const char* kErrTTL = "ttl_seconds must be 60..2592000";
// Inclusive bounds: from 60 seconds to 30 days (30 × 86400 = 2592000).
constexpr int64_t kMinTTL = 60;
constexpr int64_t kMaxTTL = 2592000;
// Byte count passed to auth::randToken when a rotation gives no value.
constexpr std::size_t kRandomValueBytes = 32;

// An absent lifetime passes. 59 or 2592001 is refused with 400.
void checkTTL(const std::optional<int64_t>& ttl) {
  if (ttl && (*ttl < kMinTTL || *ttl > kMaxTTL)) throw ClientError(400, kErrTTL);
}

// A time point as jsonTime's string; the statements cast it with ::timestamptz.
std::string serverTime(std::chrono::system_clock::time_point at) { return jsonTime(at).get<std::string>(); }

// The end of a lifetime starting now, as a statement parameter; null without one.
db::Param expiryFrom(const std::optional<int64_t>& ttl) {
  // Example: ttl 3600 gives this server's now plus one hour as text. The null returned without a
  // lifetime lets kPatchSecret clear expires_at.
  if (!ttl) return std::nullopt;
  return serverTime(std::chrono::system_clock::now() + std::chrono::seconds(*ttl));
}

// A record of kSecretRecord, "expired" in place of the stored status when
// the secret is past its lifetime, then the value it was written or read
// with (left out when empty).
RecordWrite secretRecord(bool expired, std::string value) {
  // value is moved into the writer, which runs later when the answer is written.
  return [expired, value = std::move(value)](json::Writer& out, const db::Result& rows, int row) {
    const std::span<const db::JSONField> fields(kSecretRecord);
    out.beginObject();
    if (expired) {
      // The fields before status, then "expired", then the rest, so the key order matches that of
      // an unexpired record.
      db::writeFields(out, rows, row, fields.first(kSecretStatusField));
      out.key("status").string("expired");
      db::writeFields(out, rows, row, fields.subspan(kSecretStatusField + 1));
    } else {
      db::writeFields(out, rows, row, fields);
    }
    // An empty value writes no key, which is how ?value=false leaves the secret's value out.
    if (!value.empty()) out.key("value").string(value);
    out.endObject();
  };
}

// The slug, stored path and version of the tenant's secret, in any status.
struct StoredSecret {
  std::string slug, path;
  int64_t version = 0;
};
// Read through tenantRowOr404, so another tenant's id and a failed read both answer 404. Columns
// are taken by position in kSelectSecretRef's order.
async::Task<StoredSecret> storedSecret(Server& s, Request& r, const std::string& id, const std::string& tenantID) {
  const db::Result rows = co_await tenantRowOr404(s, r, kSelectSecretRef, id, tenantID, kErrNotFound);
  co_return StoredSecret{rows.str(0, 0), rows.str(0, 1), rows.i64(0, 2)};
}

}  // namespace

// Leading blanks and an optional sign are skipped, then decimal digits are read and anything after
// them is ignored. Examples: "  -42" gives -42, "12x" gives 12, and "", "x" or a value beyond the
// 64-bit range give 0.
std::int64_t strconvAtoiOr0(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  // Accumulated as a negative number, whose range holds the 64-bit minimum.
  std::int64_t n = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int d = text[i] - '0';
    // Checks before each step that n*10-d stays at or above kMin; since C++ division truncates
    // toward zero, the test is exact. Example: at n = -922337203685477580, digit 8 passes and
    // reaches kMin, while digit 9 gives (kMin+9)/10 = -922337203685477579, which n is below, so 0
    // is returned.
    if (n < (kMin + d) / 10) return 0;
    n = n * 10 - d;
  }
  // No digit after the optional sign: "-" and "+x" give 0.
  if (i == digits) return 0;
  if (negative) return n;
  // "9223372036854775808" reaches kMin, whose positive does not fit in int64, so it gives 0.
  // "-9223372036854775808" is returned as is.
  if (n == kMin) return 0;
  return -n;
}

async::Task<void> handleSecretsVersions(Server& s, Response& w, Request&) {
  // Answered from configuration alone; no database or pool is touched.
  services::writeCatalogVersions(w, s.cfg().SecretsVersions);
  co_return;
}

async::Task<void> handleCreateSecret(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  std::string slug, value;
  std::optional<int64_t> ttl;
  JsonRecord body;
  body.field("slug", &slug).field("value", &value).field("ttl_seconds", &ttl);
  co_await requireJSON(r, body);
  if (!matches(labelPattern, slug)) throw ClientError(400, "slug must be lowercase alphanumeric (dashes allowed)");
  // An empty value is refused on create; only rotation draws a random one.
  if (value.empty()) throw ClientError(400, "value is required");
  checkTTL(ttl);

  // No limit, or a limit of 0 or less, skips the quota check.
  const long long limit = (co_await tenants::tenantLimit(s, r, t.ID, "max_secrets")).value_or(0);
  if (limit > 0) {
    const db::Params params{t.ID};
    db::Result count = co_await s.pool().queryRow(r.ctx, kCountLiveSecrets, params);
    // Example: max_secrets 10 with 10 live secrets answers 429 before any pool is asked.
    if (count.i64(0, 0) >= limit) {
      throw ClientError(429, "secrets quota exceeded (max_secrets=" + std::to_string(limit) + ")");
    }
  }
  {
    const db::Params params{t.ID, slug};
    // This pre-check answers the common duplicate cheaply. A concurrent create can still pass it,
    // and the unique-violation catch below turns that case into the same 409.
    db::Result taken = co_await s.pool().queryRow(r.ctx, kSlugTaken, params);
    if (taken.boolean(0, 0)) throw ClientError(409, kErrSlugInUse);
  }

  // The pool is chosen before the transaction opens, so a 503 for no pool leaves no row and no
  // value.
  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, std::string(kErrPoolUnavailable) + "; try again shortly");

  // The row goes in first and the value is written while its transaction
  // is open: a create that loses the race for the slug waits on the unique
  // index and is refused before it writes anything, so the value of a
  // secret that exists is never replaced through a create. A failed write
  // takes the row back with it.
  const std::string id = auth::newUUID();
  // The value is kept under secret/<tenant slug>/<slug>. The row stores this path, so later reads,
  // rotations and deletes use it as it was written.
  const std::string path = "secret/" + t.Slug + "/" + slug;
  db::Tx tx = co_await s.pool().begin(r.ctx);
  db::Result row;
  try {
    const db::Params params{id, t.ID, slug, path, db::Param(ttl), expiryFrom(ttl)};
    row = co_await tx.exec(kInsertSecret, params);
  } catch (const db::Error& e) {
    // Other database errors propagate unchanged.
    if (e.isUniqueViolation()) throw ClientError(409, kErrSlugInUse);
    throw;
  }
  // A pool error rolls back the insert, so no row remains for a value that was not written. The
  // error text is quoted, cut, into the 503.
  if (bao::Error err = co_await pool->client.KVWrite(r.ctx, path, value)) {
    co_await tx.rollback();
    throw ClientError(503, poolFailure("secrets pool write failed: ", err));
  }
  co_await tx.commit();

  // The event and the log line follow the commit and name the pool that holds the value.
  const nlohmann::json event{{"secret_id", id}, {"slug", slug}, {"pool", pool->id}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "secret_created", event);
  s.logger().info("secret created", {{"secret", id}, {"tenant", t.ID}, {"slug", slug}});

  // The 201 answer echoes the submitted value beside the inserted row.
  const RecordWrite record = secretRecord(false, std::move(value));
  co_await writeRecordJSON(w, r, 201, std::move(row), record);
}

async::Task<void> handleListSecrets(Server& s, Response& w, Request& r) {
  // No pool is asked here, so the listed records carry no value.
  co_await answerTenantRows(s, w, r, kListSecrets, kSecretRecord);
}

async::Task<void> handleGetSecret(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  // Expiry is judged against this server's clock, passed as $3, the same clock expiryFrom used
  // when it set expires_at on create or patch.
  const db::Params params{id, t.ID, serverTime(std::chrono::system_clock::now())};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectSecret, params);
  if (rows.empty()) throw ClientError(404, kErrNotFound);
  const bool expired = rows.boolean(0, "expired");

  // Only the exact query value=false skips the pool; any other value, or none, reveals the secret.
  if (r.query("value") == "false") {
    const RecordWrite record = secretRecord(expired, "");
    co_await writeRecordJSON(w, r, 200, std::move(rows), record);
    co_return;
  }
  // Example: a deleted row, which kSelectSecret still finds, answers 409 "secret is deleted", and
  // an expired one answers "secret is expired".
  const std::string status = expired ? "expired" : rows.str(0, "status");
  if (status != "ready") throw ClientError(409, "secret is " + status);
  const std::string path = rows.str(0, "path");

  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, kErrPoolUnavailable);
  // A missing or unparsable version gives 0, the same version that rotation passes when it reads
  // back the pool's number.
  const std::int64_t version = strconvAtoiOr0(r.query("version"));
  bao::Result<bao::KVSecret> read = co_await pool->client.KVRead(r.ctx, path, version);
  // The pool's error text is not quoted in this answer.
  if (read.err) throw ClientError(503, "secrets pool read failed");

  // The event records the requested version, 0 when none was given.
  const nlohmann::json event{{"secret_id", id}, {"slug", rows.str(0, "slug")}, {"version", version}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "secret_revealed", event);
  // Only a ready, unexpired secret reaches this point, so the record shows its stored status along
  // with the value read.
  const RecordWrite record = secretRecord(false, std::move(read.value.value));
  co_await writeRecordJSON(w, r, 200, std::move(rows), record);
}

async::Task<void> handlePatchSecret(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  std::optional<int64_t> ttl, maxVersions;
  JsonRecord body;
  body.field("ttl_seconds", &ttl).field("max_versions", &maxVersions);
  co_await requireJSON(r, body);
  // A body with only max_versions also clears any lifetime, because kPatchSecret writes
  // ttl_seconds and expires_at from $3 and $4 as given.
  if (!ttl && !maxVersions) throw ClientError(400, "ttl_seconds or max_versions required");
  checkTTL(ttl);
  if (maxVersions && (*maxVersions < 1 || *maxVersions > 100)) throw ClientError(400, "max_versions must be 1..100");
  // The existence check runs before the update, because kPatchSecret's result is not checked; the
  // slug is read for the event.
  const StoredSecret ref = co_await storedSecret(s, r, id, t.ID);

  // The new expiry counts from now, not from the last rotation.
  const db::Params params{id, t.ID, db::Param(ttl), expiryFrom(ttl), db::Param(maxVersions)};
  co_await s.pool().exec(r.ctx, kPatchSecret, params);
  const nlohmann::json event{{"secret_id", id}, {"slug", ref.slug}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "secret_updated", event);
  writeJSON(w, 200, Json{{"status", "ok"}});
}

async::Task<void> handleRotateSecret(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  std::string value;
  JsonRecord body;
  body.field("value", &value);
  // No body, or one that does not decode, does not fail the rotation: what
  // value it did give is taken, and without one a random value is drawn.
  static_cast<void>(co_await decodeJSON(r, body));
  // Example: an empty body or {} rotates to a fresh value from auth::randToken(32).
  if (value.empty()) value = auth::randToken(kRandomValueBytes);
  // The row is checked before any pool is asked, so an unknown id answers 404 and writes nothing.
  const StoredSecret ref = co_await storedSecret(s, r, id, t.ID);

  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, kErrPoolUnavailable);
  // The write's error text is dropped; the answer is a plain 503 and the row is left unchanged.
  if (co_await pool->client.KVWrite(r.ctx, ref.path, value)) throw ClientError(503, "secrets pool write failed");
  // The pool numbers versions; when it cannot be asked, the write just made
  // is the one after the stored version.
  bao::Result<bao::KVSecret> latest = co_await pool->client.KVRead(r.ctx, ref.path, 0);
  // Example: with stored version 3 and a failed read-back, 4 is recorded. When the read succeeds,
  // the pool's own number is kept as it is.
  const int64_t version = latest.err ? ref.version + 1 : latest.value.version;

  const db::Params params{id, t.ID, version, serverTime(std::chrono::system_clock::now())};
  // Stores the version and rotation time, restarts the expiry and clears the error, then returns
  // the row for the answer. An empty result means the row was not found by id and tenant at the
  // time of this update.
  db::Result row = co_await s.pool().exec(r.ctx, kRotateSecret, params);
  if (row.empty()) throw ClientError(404, kErrNotFound);

  const nlohmann::json event{{"secret_id", id}, {"slug", ref.slug}, {"version", version}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "secret_rotated", event);
  s.logger().info("secret rotated", {{"secret", id}, {"slug", ref.slug}, {"version", version}});

  const RecordWrite record = secretRecord(false, std::move(value));
  // The answer carries the new value, whether given or drawn.
  co_await writeRecordJSON(w, r, 200, std::move(row), record);
}

async::Task<void> handleDeleteSecret(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  // An unknown id answers 404 before any pool is asked.
  const StoredSecret ref = co_await storedSecret(s, r, id, t.ID);

  // Without a pool the value would stay behind while the row said deleted.
  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, kErrPoolUnavailable);
  // A failed pool delete is only logged and the row is still marked deleted; only a missing pool
  // stops the deletion.
  if (bao::Error err = co_await pool->client.KVDeleteLatest(r.ctx, ref.path)) {
    s.logger().warn("secret pool delete failed", {{"secret", id}, {"err", err.text()}});
  }

  const nlohmann::json event{{"secret_id", id}, {"slug", ref.slug}};
  // answerDeleted marks the row, emits secret_deleted and answers 204.
  co_await answerDeleted(s, w, r, kDeleteSecret, id, t.ID, "secret_deleted", event);
}

async::Task<void> handleAdminSecrets(Server& s, Response& w, Request& r) {
  // Up to 200 live secrets across every tenant, each with its tenant's slug, degraded ones first;
  // no values are read.
  db::Result rows = co_await s.pool().exec(r.ctx, kAdminSecrets);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kAdminSecret);
}

}  // namespace quorvel::api::secrets
