// Buckets: the tenant's records of its buckets on the object-storage pool.
#include "internal/api/storage/buckets.h"

#include <optional>
#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/storage/records.h"
#include "internal/api/storage/s3_pool.h"
#include "internal/api/tenants/quota.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/json/writer.h"
#include "internal/log/logger.h"

namespace quorvel::api::storage {

namespace {

using Json = nlohmann::json;

// The tenant's live buckets, and the quotas of those with one; $2 names a
// bucket left out of the sum (the one an update changes), or is null.
const char* const kSelectBucketUsage =
    "SELECT count(*), COALESCE(sum(quota_bytes) FILTER (WHERE $2::uuid IS NULL OR id <> $2::uuid), 0)"
    " FROM s3_buckets WHERE tenant_id = $1 AND status <> 'deleted'";
// A new bucket starts as 'provisioning'; quota_bytes and retention_days may be null.
const char* const kInsertBucket =
    "INSERT INTO s3_buckets (id, tenant_id, pool_id, slug, name, status, quota_bytes, retention_days)"
    " VALUES ($1, $2, $3, $4, $5, 'provisioning', $6, $7)";
const std::string kListBuckets = std::string("SELECT ") + kBucketColumns +
                                 " FROM s3_buckets b WHERE b.tenant_id = $1 AND b.status <> 'deleted'"
                                 " ORDER BY b.created_at DESC, b.id";
const std::string kSelectBucket = std::string("SELECT ") + kBucketColumns +
                                  " FROM s3_buckets b WHERE b.id = $1 AND b.tenant_id = $2 AND b.status <> 'deleted'";
// No tenant filter here: handlePatchBucket compares tenant_id itself and answers another tenant's
// bucket with the same 404 as a missing one.
const char* const kSelectBucketForUpdate = "SELECT tenant_id, name FROM s3_buckets WHERE id = $1 AND status <> 'deleted'";
// An absent quota keeps the one in force; an absent retention removes it.
const char* const kUpdateBucket =
    "UPDATE s3_buckets SET quota_bytes = COALESCE($3, quota_bytes), retention_days = $4,"
    " status = 'provisioning', error = NULL, updated_at = now()"
    " WHERE id = $1 AND tenant_id = $2 AND status <> 'deleted' RETURNING quota_bytes";
// There is no status filter, so a row that is already deleted still matches and counts as
// affected.
const char* const kDeleteBucket =
    "UPDATE s3_buckets SET status = 'deleted', updated_at = now() WHERE id = $1 AND tenant_id = $2";

constexpr const char* kErrBadBucketID = "bad bucket id";
constexpr const char* kErrBucketNotFound = "bucket not found";
constexpr const char* kErrSlug = "slug must be lowercase alphanumeric (dashes allowed)";
constexpr const char* kErrQuota = "quota_bytes must be 1..1125899906842624 (null = no quota)";
constexpr const char* kErrRetention = "retention_days must be 1..36500 (null = never expire)";
// Turns max_storage_mib into bytes for checkStorage.
constexpr int64_t kMiB = 1048576;

// Absent values pass; present ones must fall within 1 and the matching maximum, inclusive.
void checkBounds(const std::optional<int64_t>& quota, const std::optional<int64_t>& retention) {
  if (quota && (*quota < 1 || *quota > kMaxQuotaBytes)) throw ClientError(400, kErrQuota);
  if (retention && (*retention < 1 || *retention > kMaxRetentionDays)) throw ClientError(400, kErrRetention);
}

// The tenant's count of live buckets and the sum of their quotas (the bucket
// `except` left out of the sum); nullopt when they cannot be read, which
// skips the checks that need them.
struct BucketUsage {
  int64_t count = 0;
  int64_t quotaBytes = 0;
};
// The read runs under bestEffort; if it fails, usage stays nullopt and the callers skip their
// limit checks.
async::Task<std::optional<BucketUsage>> bucketUsage(Server& s, Request& r, std::string tenantID,
                                                    std::optional<std::string> except) {
  std::optional<BucketUsage> usage;
  auto read = [&]() -> async::Task<void> {
    const db::Params params{tenantID, db::Param(except)};
    db::Result row = co_await s.pool().queryRow(r.ctx, kSelectBucketUsage, params);
    // Column 0 is the count of live buckets and column 1 is the quota sum, with the excepted
    // bucket left out.
    usage = BucketUsage{row.i64(0, 0), row.i64(0, 1)};
  };
  co_await bestEffort(s.logger(), "bucket usage", read);
  co_return usage;
}

// 429 when the quotas of the tenant's other buckets and the new one exceed
// max_storage_mib; equal is allowed. Buckets without a quota do not count.
void checkStorage(long long limitMiB, int64_t otherQuotas, int64_t quota) {
  // A limit of 0 or less, including an unset one read as 0, means no storage limit.
  if (limitMiB <= 0) return;
  // 128 bits: a limit near the top of its range times a MiB, and many
  // quotas of 2^50 bytes, overflow 64.
  const __int128 wanted = static_cast<__int128>(otherQuotas) + quota;
  // For example, a limit of 1024 MiB is 1073741824 bytes: other quotas of 1073741824 plus a new
  // quota of 1 give 1073741825, which answers 429, while a new quota of 0 would be equal and pass.
  if (wanted > static_cast<__int128>(limitMiB) * kMiB) {
    throw ClientError(429, "storage quota exceeded (max_storage_mib=" + std::to_string(limitMiB) + ")");
  }
}

// The same object shape serves the list and a single GET.
void writeTenantBucket(json::Writer& out, const db::Result& rows, int row, const std::string& endpoint,
                       const std::string& region) {
  out.beginObject();
  writeBucketFields(out, rows, row);
  writeS3Place(out, endpoint, region);
  out.endObject();
}

}  // namespace

// Order: pool, body, limits, insert, event, then 202 with the bucket still provisioning.
async::Task<void> handleCreateBucket(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  // The pool comes first: without one nothing about the body matters.
  const S3Pool pool = co_await tenantS3Pool(s, r.ctx);

  std::string slug;
  std::optional<int64_t> quota, retention;
  JsonRecord body;
  body.field("slug", &slug).field("quota_bytes", &quota).field("retention_days", &retention);
  co_await requireJSON(r, body);
  if (!matches(labelPattern, slug)) throw ClientError(400, kErrSlug);
  checkBounds(quota, retention);

  // max_storage_mib is read only when a quota is given, since buckets without a quota do not count
  // toward it.
  const long long maxBuckets = (co_await tenants::tenantLimit(s, r, t.ID, "max_buckets")).value_or(0);
  const long long maxStorage =
      quota ? (co_await tenants::tenantLimit(s, r, t.ID, "max_storage_mib")).value_or(0) : 0;
  // The usage is read only when at least one limit is set.
  if (maxBuckets > 0 || maxStorage > 0) {
    if (std::optional<BucketUsage> usage = co_await bucketUsage(s, r, t.ID, std::nullopt)) {
      // With max_buckets 5 and 5 live buckets, a sixth is refused.
      if (maxBuckets > 0 && usage->count >= maxBuckets) {
        throw ClientError(429, "bucket quota exceeded (max_buckets=" + std::to_string(maxBuckets) + ")");
      }
      if (quota) checkStorage(maxStorage, usage->quotaBytes, *quota);
    }
  }

  const std::string id = auth::newUUID();
  // Bucket names are global in the pool, so the tenant's slug keeps them
  // apart; the live-name index refuses the rare clash ("a-b" + "c" and
  // "a" + "b-c").
  const std::string name = t.Slug + "-" + slug;
  const db::Params row{id, t.ID, pool.id, slug, name, db::Param(quota), db::Param(retention)};
  try {
    co_await s.pool().exec(r.ctx, kInsertBucket, row);
  } catch (const db::Error& e) {
    // A clash on the live-name index answers 409; any other database error is rethrown.
    if (e.isUniqueViolation()) throw ClientError(409, "bucket slug already in use");
    throw;
  }

  const Json event{{"bucket_id", id}, {"slug", slug}, {"name", name}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "bucket_created", event);
  s.logger().info("bucket created", {{"tenant", t.ID}, {"bucket", name}});

  const std::string endpoint = s3Endpoint(s.cfg());
  // The answer echoes the request's values rather than a re-read row.
  answerWritten(w, 202, [&](json::Writer& out) {
    out.beginObject();
    out.key("id").string(id);
    out.key("slug").string(slug);
    out.key("name").string(name);
    out.key("status").string("provisioning");
    writeS3Place(out, endpoint, s3Region(s.cfg()));
    out.key("quota_bytes");
    quota ? out.number(*quota) : out.null();
    out.key("retention_days");
    retention ? out.number(*retention) : out.null();
    out.endObject();
  });
}

async::Task<void> handleListBuckets(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const db::Params params{t.ID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListBuckets, params);
  const RecordWrite record = [endpoint = s3Endpoint(s.cfg()), region = s3Region(s.cfg())](
                                 json::Writer& out, const db::Result& rows, int i) {
    writeTenantBucket(out, rows, i, endpoint, region);
  };
  co_await writeRecordsJSON(w, r, 200, std::move(rows), record);
}

async::Task<void> handleGetBucket(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrBadBucketID);
  const db::Params params{id, t.ID};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectBucket, params);
  if (rows.empty()) throw ClientError(404, kErrBucketNotFound);
  const std::string endpoint = s3Endpoint(s.cfg());
  answerWritten(w, 200, [&](json::Writer& out) { writeTenantBucket(out, rows, 0, endpoint, s3Region(s.cfg())); });
}

// An absent quota keeps the one in force; an absent retention clears it. Either way the bucket
// goes back to provisioning.
async::Task<void> handlePatchBucket(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrBadBucketID);
  std::optional<int64_t> quota, retention;
  JsonRecord body;
  body.field("quota_bytes", &quota).field("retention_days", &retention);
  co_await requireJSON(r, body);
  checkBounds(quota, retention);

  const db::Params lookup{id};
  db::Result found = co_await s.pool().exec(r.ctx, kSelectBucketForUpdate, lookup);
  // Another tenant's bucket gives the same 404 as a missing one.
  if (found.empty() || found.str(0, 0) != t.ID) throw ClientError(404, kErrBucketNotFound);
  const std::string name = found.str(0, 1);

  if (quota) {
    const long long maxStorage = (co_await tenants::tenantLimit(s, r, t.ID, "max_storage_mib")).value_or(0);
    if (maxStorage > 0) {
      // The bucket's own ID is passed as except, so its old quota is replaced by the new one
      // instead of counting twice.
      if (std::optional<BucketUsage> usage = co_await bucketUsage(s, r, t.ID, id)) {
        checkStorage(maxStorage, usage->quotaBytes, *quota);
      }
    }
  }

  const db::Params change{id, t.ID, db::Param(quota), db::Param(retention)};
  db::Result updated = co_await s.pool().exec(r.ctx, kUpdateBucket, change);
  // Deleted since it was read.
  if (updated.empty()) throw ClientError(404, kErrBucketNotFound);

  Json event{{"bucket_id", id}, {"name", name}};
  // The quota comes from RETURNING, so when the request left it out, the event carries the quota
  // still in force.
  event["quota_bytes"] = updated.isNull(0, 0) ? Json(nullptr) : Json(updated.i64(0, 0));
  // The retention comes from the request, since an absent value has just cleared it.
  event["retention_days"] = retention ? Json(*retention) : Json(nullptr);
  co_await events::Emit(r.ctx, s.pool(), t.ID, "bucket_updated", event);
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "provisioning"}});
}

async::Task<void> handleDeleteBucket(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrBadBucketID);
  const db::Params params{id, t.ID};
  db::Result res = co_await s.pool().exec(r.ctx, kDeleteBucket, params);
  // No matching row for this tenant answers 404.
  if (res.affected() == 0) throw ClientError(404, kErrBucketNotFound);
  const Json event{{"bucket_id", id}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "bucket_deleted", event);
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "deleted"}});
}

}  // namespace quorvel::api::storage
