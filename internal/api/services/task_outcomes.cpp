// What the agents' tasks of managed services change.
#include "internal/api/services/task_outcomes.h"

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/services/caches.h"
#include "internal/api/services/kit.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/log/logger.h"
#include "internal/text/uuid.h"

namespace quorvel::api::services {

namespace {

// Restore failures are matched by volume, not by cache id, and deleted caches are left as they
// are.
const char* const kCachesRestoreFailed =
    "UPDATE caches SET status = 'degraded', error = $2, updated_at = now() "
    "WHERE volume_id = $1 AND status <> 'deleted'";
const char* const kSelectCacheReplicaOf = "SELECT replica_of FROM caches WHERE id = $1 AND status <> 'deleted'";
const char* const kSelectCacheTenant = "SELECT tenant_id FROM caches WHERE id = $1";

// An absent error becomes JSON null in the event payload.
nlohmann::json textOrNull(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// A seeded volume (a database replica's, a restored cache's) is ready.
async::Task<void> seedSucceeded(Server& s, Request& r, const fleet::TaskReport& t) {
  // A report without a volume changes nothing.
  if (t.volumeID.empty()) co_return;
  co_await fleet::markVolumeReady(s, r.ctx, t.volumeID);
}

async::Task<void> seedReplicaFailed(Server& s, Request& r, const fleet::TaskReport& t) {
  if (t.volumeID.empty()) co_return;
  // The agent's error text is used when it sent one, else the default.
  co_await fleet::markVolumeDegraded(s, r.ctx, t.volumeID, t.error.value_or("replica seed failed"));
}

// The restored cache shows the failure too; the volume's state is what the
// report must record.
async::Task<void> seedCacheFailed(Server& s, Request& r, const fleet::TaskReport& t) {
  if (t.volumeID.empty()) co_return;
  // The volume update is not best effort, so its failure fails the report; the cache update below
  // only logs its failure.
  co_await fleet::markVolumeDegraded(s, r.ctx, t.volumeID, t.error.value_or("cache seed failed"));
  auto degrade = [&]() -> async::Task<void> {
    const db::Params caches{t.volumeID, t.error.value_or("restore failed")};
    co_await s.pool().exec(r.ctx, kCachesRestoreFailed, caches);
  };
  co_await bestEffort(s.logger(), "seed_cache failed: restored cache degraded", degrade);
}

async::Task<void> promoteSucceeded(Server& s, Request& r, const fleet::TaskReport& t) {
  // A missing or malformed cache id ignores the report.
  const std::optional<std::string> replica = text::parseUUID(t.cacheID);
  if (!replica) co_return;
  std::string primary;
  auto findPrimary = [&]() -> async::Task<void> {
    const db::Params params{*replica};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectCacheReplicaOf, params);
    if (!res.empty() && !res.isNull(0, 0)) primary = res.str(0, 0);
  };
  co_await bestEffort(s.logger(), "promote_cache succeeded: primary lookup", findPrimary);
  // primary stays empty when the lookup failed, the cache is deleted or it replicated nothing, and
  // then no completion runs.
  if (primary.empty()) co_return;
  try {
    // Errors are logged and swallowed, so the report still succeeds and the agent is not asked to
    // promote again.
    co_await cacheFailoverCompletion(s, r.ctx, primary, *replica);
  } catch (const std::exception& e) {
    // The promotion happened on the host; the agent must not repeat it.
    s.logger().error("cache failover completion", {{"err", e.what()}});
  }
}

async::Task<void> promoteFailed(Server& s, Request& r, const fleet::TaskReport& t) {
  const std::optional<std::string> cache = text::parseUUID(t.cacheID);
  if (!cache) co_return;
  std::optional<std::string> tenant;
  auto findTenant = [&]() -> async::Task<void> {
    const db::Params params{*cache};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectCacheTenant, params);
    if (!res.empty() && !res.isNull(0, 0)) tenant = res.str(0, 0);
  };
  co_await bestEffort(s.logger(), "promote_cache failed: cache tenant lookup", findTenant);
  // Without a tenant the event has nowhere to go, so none is emitted.
  if (!tenant) co_return;
  nlohmann::json payload = {{"cache_id", *cache}, {"error", textOrNull(t.error)}};
  co_await events::Emit(r.ctx, s.pool(), tenant, "cache_failover_failed", payload);
}

}  // namespace

// The completion is a replaceable function pointer, and promoteSucceeded calls whatever it holds
// at that moment.
CacheFailoverCompletion cacheFailoverCompletion = &finishCacheFailover;

// Each entry pairs a task type with its success and failure handlers; both service tables also get
// their boot-outcome statements.
void addTaskOutcomes(fleet::TaskOutcomes& table) {
  table.add({"seed_replica", nullptr, &seedSucceeded, &seedReplicaFailed});
  table.add({"seed_cache", nullptr, &seedSucceeded, &seedCacheFailed});
  table.add({"promote_cache", nullptr, &promoteSucceeded, &promoteFailed});
  table.addServiceRows(serviceRowsOf("databases"));
  table.addServiceRows(serviceRowsOf("caches"));
}

}  // namespace quorvel::api::services
