// Application deletion.
#include "internal/api/apps/deletion.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "internal/api/registry/images.h"
#include "internal/api/registry/registries.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/json/json.h"
#include "internal/log/logger.h"

namespace quorvel::api::apps {

using registry::registryRepoOf;

namespace {

using Json = nlohmann::ordered_json;

const char* const kSelectAppFlags = "SELECT is_database OR is_cache FROM apps WHERE id = $1 AND tenant_id = $2";
// "stopping" counts as active: its VM may still hold the volume.
const char* const kCountActiveDeployments =
    "SELECT count(*) FROM deployments WHERE app_id = $1 AND status NOT IN ('stopped', 'failed')";
const char* const kSelectDeploymentImages = "SELECT DISTINCT image FROM deployments WHERE app_id = $1";
// The images of every other application (its own, its history's and its
// deployments') that begin with the registry host: $2 is the host and $3
// the first text past every text that begins with it, in byte order.
const char* const kSelectOtherRegistryImages =
    "SELECT image FROM apps WHERE id <> $1 AND image COLLATE \"C\" >= $2 AND image COLLATE \"C\" < $3"
    " UNION SELECT image FROM app_images WHERE app_id <> $1 AND image COLLATE \"C\" >= $2 AND image COLLATE \"C\" < $3"
    " UNION SELECT image FROM deployments WHERE app_id <> $1 AND image COLLATE \"C\" >= $2"
    " AND image COLLATE \"C\" < $3";

// The transaction, in this order.
const char* const kSelectLiveVolumes = "SELECT id, node_id FROM volumes WHERE app_id = $1 AND status <> 'deleted'";
const char* const kDeleteDeploymentTasks =
    "DELETE FROM tasks WHERE deployment_id IN (SELECT id FROM deployments WHERE app_id = $1)";
const char* const kUnlinkReplacements =
    "UPDATE deployments SET replacement_of = NULL "
    "WHERE replacement_of IN (SELECT id FROM deployments WHERE app_id = $1)";
// $1: a JSON array of {"volume_id","node_id"}; the task's cluster is left
// to the schema (the node's).
const char* const kInsertDeleteVolumeTasks =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status)"
    " SELECT gen_random_uuid(), NULL, v.node_id, 'delete_volume', jsonb_build_object('volume_id', v.volume_id::text),"
    " 'pending' FROM json_to_recordset($1::json) AS v(volume_id uuid, node_id uuid)";
const char* const kDeleteCustomDomains = "DELETE FROM custom_domains WHERE app_id = $1";
const char* const kDeleteDeployments = "DELETE FROM deployments WHERE app_id = $1";
const char* const kDeleteVolumes = "DELETE FROM volumes WHERE app_id = $1";
const char* const kDeleteApp =
    "DELETE FROM apps WHERE id = $1 AND tenant_id = $2 AND NOT is_database AND NOT is_cache";

// The end of the byte-order range of the texts that begin with prefix: the
// prefix with its last byte raised by one, or, past ASCII, followed by the
// highest code point.
std::string prefixRangeEnd(std::string prefix) {
  if (!prefix.empty() && static_cast<unsigned char>(prefix.back()) < 0x7f) {
    prefix.back() = static_cast<char>(prefix.back() + 1);
    return prefix;
  }
  return prefix + "\xf4\x8f\xbf\xbf";
}

// One repository name per distinct deployment image of the application that
// lies in the registry (a repository with two tags in use is named twice).
// A failed read gives none: the repositories stay, which only costs storage.
async::Task<std::vector<std::string>> registryReposOfApp(Server& s, ctx::Ctx c, std::string appID) {
  std::vector<std::string> repos;
  auto read = [&]() -> async::Task<void> {
    const db::Params params{appID};
    db::Result rows = co_await s.pool().exec(c, kSelectDeploymentImages, params);
    for (int i = 0; i < rows.rows(); ++i) {
      if (std::optional<std::string> repo = registryRepoOf(rows.str(i, 0), s.cfg().RegistryHost)) {
        repos.push_back(std::move(*repo));
      }
    }
  };
  if (!co_await bestEffort(s.logger(), "app delete: registry repositories of the app", read)) repos.clear();
  co_return repos;
}

// The repositories that other applications still name, or nullopt when
// that cannot be read.
async::Task<std::optional<std::set<std::string>>> reposUsedElsewhere(Server& s, ctx::Ctx c, std::string appID) {
  const std::string& host = s.cfg().RegistryHost;
  std::set<std::string> used;
  try {
    const db::Params params{appID, host, prefixRangeEnd(host)};
    db::Result rows = co_await s.pool().exec(c, kSelectOtherRegistryImages, params);
    for (int i = 0; i < rows.rows(); ++i) {
      if (std::optional<std::string> repo = registryRepoOf(rows.str(i, 0), host)) used.insert(std::move(*repo));
    }
  } catch (const std::exception& e) {
    s.logger().error("app delete: registry cleanup failed", {{"app", appID}, {"err", e.what()}});
    co_return std::nullopt;
  }
  co_return used;
}

// Deletes the repositories of a deleted application, detached from its
// request: each call is bounded by the registry client's own limit, and a
// failure is logged.
async::Task<void> deleteRepositories(std::shared_ptr<const config::Config> cfg, std::shared_ptr<log::Logger> logger,
                                     std::string appID, std::vector<std::string> repos) {
  for (const std::string& repo : repos) {
    std::string err;
    try {
      err = co_await registry::deleteRegistryRepo(*cfg, ctx::Context::background(), repo);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) {
      logger->error("app delete: registry cleanup failed", {{"app", appID}, {"repo", repo}, {"err", err}});
    }
  }
}

}  // namespace

async::Task<void> handleDeleteApp(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", "invalid app id");
  {
    const db::Params params{id, t.ID};
    db::Result rows = co_await s.pool().exec(r.ctx, kSelectAppFlags, params);
    if (rows.empty() || rows.boolean(0, 0)) co_return writeErr(w, 404, "app not found");
    const db::Params app{id};
    db::Result active = co_await s.pool().queryRow(r.ctx, kCountActiveDeployments, app);
    if (active.i64(0, 0) > 0) co_return writeErr(w, 409, "stop all active deployments before deleting the app");
  }

  // Which repositories go is decided while the deployments that name them
  // still exist; they are deleted only once the application is gone for
  // good, so a failed deletion never leaves a live application without its
  // images.
  std::vector<std::string> repos;
  if (s.cfg().RegistryEnabled) {
    repos = co_await registryReposOfApp(s, r.ctx, id);
    if (!repos.empty()) {
      std::optional<std::set<std::string>> used = co_await reposUsedElsewhere(s, r.ctx, id);
      // Unknown use keeps every repository: a wrong deletion loses another
      // application's images, a kept repository only costs storage.
      if (!used) {
        repos.clear();
      } else {
        std::erase_if(repos, [&used](const std::string& repo) { return used->contains(repo); });
      }
    }
  }

  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    const db::Params app{id};
    db::Result volumes = co_await tx.exec(kSelectLiveVolumes, app);
    co_await tx.exec(kDeleteDeploymentTasks, app);
    co_await tx.exec(kUnlinkReplacements, app);
    nlohmann::json held = nlohmann::json::array();
    for (int i = 0; i < volumes.rows(); ++i) {
      if (volumes.isNull(i, 1)) continue;  // never placed: no storage to release
      held.push_back({{"volume_id", volumes.str(i, 0)}, {"node_id", volumes.str(i, 1)}});
    }
    if (!held.empty()) {
      const db::Params tasks{held.dump()};
      co_await tx.exec(kInsertDeleteVolumeTasks, tasks);
    }
    co_await tx.exec(kDeleteCustomDomains, app);
    co_await tx.exec(kDeleteDeployments, app);
    co_await tx.exec(kDeleteVolumes, app);
    const db::Params owned{id, t.ID};
    co_await tx.exec(kDeleteApp, owned);
    co_await tx.commit();
  }

  // The answer does not wait for the registry: the application is gone once
  // committed, and a slow or hung registry must not hold the client past
  // the write limit. Each deletion runs on within its own bound.
  if (!repos.empty()) {
    auto exec = co_await boost::asio::this_coro::executor;
    auto cfg = std::make_shared<const config::Config>(s.cfg());
    boost::asio::co_spawn(exec, deleteRepositories(std::move(cfg), s.sharedLogger(), id, std::move(repos)),
                          boost::asio::detached);
  }
  writeJSON(w, 204);
}

}  // namespace quorvel::api::apps
