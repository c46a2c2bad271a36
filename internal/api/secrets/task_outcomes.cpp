// What the agents' tasks of the secrets pools change.
#include "internal/api/secrets/task_outcomes.h"

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/services/kit.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/log/logger.h"

namespace quorvel::api::secrets {

namespace {

// Every pool row of the reporting deployment is marked joined. A deployment with no pool row
// updates nothing and does not fail.
const char* const kSecretsPoolJoined =
    "UPDATE secrets_pools SET cluster_joined = true, updated_at = now() WHERE deployment_id = $1";
const char* const kSelectSecretsPoolOf = "SELECT id FROM secrets_pools WHERE deployment_id = $1 LIMIT 1";

// The id of the secrets pool running in the deployment, "" when none (or
// when it cannot be read: the event then names no pool).
async::Task<std::string> secretsPoolOf(Server& s, Request& r, const std::optional<std::string>& deploymentID) {
  std::string pool;
  // Run under bestEffort, so a failed lookup leaves pool as "" and the caller's event still goes
  // out.
  auto find = [&]() -> async::Task<void> {
    const db::Params params{deploymentID};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectSecretsPoolOf, params);
    if (!res.empty()) pool = res.str(0, 0);
  };
  co_await bestEffort(s.logger(), "secrets_raft_join: pool lookup", find);
  co_return pool;
}

async::Task<void> joinSucceeded(Server& s, Request& r, const fleet::TaskReport& t) {
  const db::Params params{t.deploymentID};
  // The update runs before the lookup and the event, and its failure is not caught, so no
  // secrets_raft_joined event follows a join that was not recorded.
  co_await s.pool().exec(r.ctx, kSecretsPoolJoined, params);
  const std::string pool = co_await secretsPoolOf(s, r, t.deploymentID);
  nlohmann::json payload = {{"pool_id", pool}};
  co_await events::Emit(r.ctx, s.pool(), std::nullopt, "secrets_raft_joined", payload);
}

async::Task<void> joinFailed(Server& s, Request& r, const fleet::TaskReport& t) {
  const std::string pool = co_await secretsPoolOf(s, r, t.deploymentID);
  // error is JSON null when the report carries none.
  nlohmann::json payload = {{"pool_id", pool}, {"error", t.error ? nlohmann::json(*t.error) : nlohmann::json()}};
  co_await events::Emit(r.ctx, s.pool(), std::nullopt, "secrets_raft_join_failed", payload);
}

}  // namespace

void addTaskOutcomes(fleet::TaskOutcomes& table) {
  table.add({"secrets_raft_join", nullptr, &joinSucceeded, &joinFailed});
  // The secrets_pools rows are added through the shared service rows, beside the raft join entry.
  table.addServiceRows(services::serviceRowsOf("secrets_pools"));
}

}  // namespace quorvel::api::secrets
