#pragma once
// Managed Valkey caches: the version catalog, orders in three tiers
// (standalone; ha: a primary and its replica; cluster: three shards with a
// replica each), every server a caches row of its own with a hidden
// application, a volume on a storage node and a stable external port; the
// tenant's views of them, and changes of TLS, version, eviction policy,
// storage and compute. A cache is never a process of this server: the
// worker program boots its VM from the hidden application, and changes
// reach it only through replacement deployments and resize_volume tasks.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/model/identity.h"

namespace quorvel::api::services {

// GET /v1/caches/versions: the catalog's keys, highest byte order first.
async::Task<void> handleCacheVersions(Server& s, Response& w, Request& r);
// POST /v1/caches: 201 with the answered row of the order and its
// connection string.
async::Task<void> handleCreateCache(Server& s, Response& w, Request& r);
// GET /v1/caches: the tenant's rows, deleted ones included, newest first.
async::Task<void> handleListCaches(Server& s, Response& w, Request& r);
// GET /v1/caches/{id}: one row, without its connection string.
async::Task<void> handleGetCache(Server& s, Response& w, Request& r);
// PATCH /v1/caches/{id}: TLS, version, eviction policy and storage growth of
// the one row; 204.
async::Task<void> handlePatchCache(Server& s, Response& w, Request& r);
// POST /v1/caches/{id}/resize: memory and vCPUs of the row's VM.
async::Task<void> handleResizeCache(Server& s, Response& w, Request& r);
// POST /v1/caches/{id}/failover: 202 once the promotion of the primary
// {id}'s replica is queued for its node.
async::Task<void> handlePromoteCache(Server& s, Response& w, Request& r);
// DELETE /v1/caches/{id}: 204 (with the JSON content type); the row and its
// volume are deleted softly, its VMs stopped.
async::Task<void> handleDeleteCache(Server& s, Response& w, Request& r);
// GET /v1/gateway/caches: the running caches in the gateway's scope with
// their plain passwords. The answer is never logged.
async::Task<void> handleGatewayCaches(Server& s, Response& w, Request& r);
// POST /v1/gateway/caches/{id}/backup: the gateway finished a backup.
async::Task<void> handleCacheBackupDone(Server& s, Response& w, Request& r);
// GET /agent/caches?tenant_id=&deployment_id=: the connection of the
// project's cache for the VM the calling node boots; 204 when none.
async::Task<void> handleAgentCache(Server& s, Response& w, Request& r);

// The checks of a failover of the tenant's primary cacheID and the
// promote_cache task for the node of its replica's running deployment.
// Throws std::runtime_error with "no replica for this cache (tier ha
// required)", "replica is not deployed yet" or "replica is not running
// (status S)", and database errors as they come (the task insert's unique
// violation while the deployment has a live task among them).
async::Task<void> promoteCachePair(Server& s, ctx::Ctx c, std::string tenantID, std::string cacheID);

// The accepted eviction policies.
extern const std::set<std::string>& evictionPolicies;

// The tenant already has an application "cache-<slug>".
class ErrCacheSlugTaken : public std::runtime_error {
 public:
  ErrCacheSlugTaken() : std::runtime_error("cache slug already in use") {}
};

// What one cache row is made of besides the tenant, slug, version and size.
struct CacheRecordOptions {
  std::string tier = "standalone";
  // The primary of an ha replica: its application's cluster is the row's.
  std::optional<std::string> replicaOf;
  // The shared key of the six rows of a cluster order.
  std::optional<std::string> clusterKey;
  // Passed over for the volume while another node qualifies.
  std::optional<std::string> avoidNode;
  bool tls = false;
};

// One cache row: hidden application, volume, create_volume task and the
// caches row, committed together with its stable port; then, with TLS, its
// certificate. Completes with the new row's id. Throws ErrCacheSlugTaken
// (nothing written), std::runtime_error with "unsupported valkey version",
// "slug must be at most N characters", "tenant default project has no
// execution cluster", "primary cache has no execution cluster", "no healthy
// node available to host the cache", "no free cache port (base N)", a
// certificate error (the rows stay), and database and envelope errors.
// Writes no event. Shared by orders and restores.
async::Task<std::string> createCacheRecord(Server& s, ctx::Ctx c, model::Tenant tenant, std::string slug,
                                           std::string version, int64_t sizeMB, CacheRecordOptions opts);

// Gives the target row the source row's password: freshly wrapped in the
// row, plain in its application's environment. Throws on any failed step.
async::Task<void> syncCachePassword(Server& s, ctx::Ctx c, std::string targetID, std::string sourceID);
// The same for every row of the cluster key other than the anchor.
async::Task<void> syncClusterPasswords(Server& s, ctx::Ctx c, std::string clusterKey, std::string anchorID);

// A new row read back for its creation answer: the row of the record's
// columns (none when it cannot be read), and its connection string when its
// password opens. Never fails.
struct CacheSummary {
  std::optional<db::Result> row;
  std::optional<std::string> connection;
};
async::Task<CacheSummary> cacheSummary(Server& s, ctx::Ctx c, std::string tenantSlug, std::string id);

// The completion of a cache failover, run when the node agent reports its
// promote_cache task succeeded: the promoted replica takes the old
// primary's role and public port, the port forwards move, and the old
// primary is redeployed as the new replica. primaryID: the old primary (the
// promoted row's replica_of); replicaID: the promoted cache. The swap of
// roles and ports and the two cache_dnat tasks commit in one transaction;
// the redeploy of the old primary follows. Throws on failure: a failed read
// or transaction changed nothing, a failed redeploy leaves the committed
// swap. The caller logs the error and acknowledges the report.
async::Task<void> finishCacheFailover(Server& s, ctx::Ctx c, std::string primaryID, std::string replicaID);

// The completion a succeeded promote_cache report runs: finishCacheFailover,
// or a stand-in that a test puts in its place.
using CacheFailoverCompletion = async::Task<void> (*)(Server&, ctx::Ctx, std::string primaryID,
                                                      std::string replicaID);
extern CacheFailoverCompletion cacheFailoverCompletion;

}  // namespace quorvel::api::services
