// The node-agent secrets feed.
#include "internal/api/secrets/agent_secrets.h"

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/secrets/selection.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/text/uuid.h"

namespace quorvel::api::secrets {

namespace {

// The deployment qualifies when its application is the tenant's, in the
// tenant's default project, and the asking node holds its boot.
const char* const kSelectAppSecrets =
    "SELECT a.secrets::text, t.slug FROM deployments d"
    " JOIN apps a ON a.id = d.app_id JOIN tenants t ON t.id = a.tenant_id JOIN projects p ON p.id = a.project_id"
    " WHERE d.id = $1 AND a.tenant_id = $2 AND p.slug = 'default'"
    " AND EXISTS (SELECT 1 FROM tasks k WHERE k.deployment_id = d.id AND k.node_id = $3 AND k.type = 'boot_vm'"
    " AND k.status IN ('claimed', 'running', 'succeeded'))";
// Of the slugs named ($2, a JSON list), those of live secrets: not
// deleted and not past their expiry at $3, the server's current time.
const char* const kSelectLiveSlugs =
    "SELECT slug FROM secrets WHERE tenant_id = $1 AND slug IN (SELECT jsonb_array_elements_text($2::jsonb))"
    " AND status <> 'deleted' AND (expires_at IS NULL OR expires_at >= $3::timestamptz)";

std::string memberText(const nlohmann::json& ref, const char* key) {
  const auto it = ref.find(key);
  return it != ref.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One read of the pool that owns its client, so it may outlive the request.
async::Task<bao::Result<bao::KVSecret>> readSecret(std::shared_ptr<const bao::Client> client, ctx::Ctx c,
                                                   std::string path) {
  co_return co_await client->KVRead(std::move(c), std::move(path), 0);
}

}  // namespace

async::Task<std::vector<SecretRef>> appSecretRefs(Server& s, ctx::Ctx c, std::string tenantID,
                                                  std::string deploymentID, std::string nodeID) {
  const db::Params params{deploymentID, tenantID, nodeID};
  db::Result row = co_await s.pool().queryRow(c, kSelectAppSecrets, params);
  const nlohmann::json list = nlohmann::json::parse(row.view(0, 0), nullptr, false);
  std::vector<SecretRef> refs;
  if (!list.is_array()) co_return refs;
  for (const nlohmann::json& ref : list) {
    if (!ref.is_object()) continue;
    SecretRef out{memberText(ref, "slug"), memberText(ref, "env"), row.str(0, 1)};
    if (!out.slug.empty() && !out.env.empty()) refs.push_back(std::move(out));
  }
  co_return refs;
}

async::Task<void> handleAgentSecrets(Server& s, Response& w, Request& r) {
  const std::optional<std::string> tenantID = text::parseUUID(r.query("tenant_id"));
  if (!tenantID) throw ClientError(400, "tenant_id required");
  const std::optional<std::string> deploymentID = text::parseUUID(r.query("deployment_id"));
  if (!deploymentID) throw ClientError(400, "deployment_id required");

  std::vector<SecretRef> refs;
  try {
    refs = co_await appSecretRefs(s, r.ctx, *tenantID, *deploymentID, nodeIDFrom(r));
  } catch (const db::NoRows&) {
    writeJSON(w, 204);
    co_return;
  }

  // A reference to a secret that is deleted, expired or was never made is
  // left out without asking the pool: its last value must not reach a VM.
  if (!refs.empty()) {
    nlohmann::json slugs = nlohmann::json::array();
    for (const SecretRef& ref : refs) slugs.push_back(ref.slug);
    const db::Params params{*tenantID, slugs.dump(), jsonTime(std::chrono::system_clock::now()).get<std::string>()};
    db::Result live = co_await s.pool().exec(r.ctx, kSelectLiveSlugs, params);
    std::set<std::string> liveSlugs;
    for (int i = 0; i < live.rows(); ++i) liveSlugs.insert(live.str(i, 0));
    std::erase_if(refs, [&](const SecretRef& ref) { return !liveSlugs.contains(ref.slug); });
  }
  if (refs.empty()) {
    writeJSON(w, 204);
    co_return;
  }

  // Booting without its secrets is worse for a VM than booting later: an
  // unusable pool is an error the agent sees, never an empty answer.
  std::optional<ResolvedPool> pool = co_await healthyPool(s, r.ctx);
  if (!pool) throw ClientError(503, kErrPoolUnavailable);
  // The reads go to the pool together: a VM with many secrets waits for the
  // slowest, not for their sum.
  auto client = std::make_shared<const bao::Client>(pool->client);
  std::vector<async::Task<bao::Result<bao::KVSecret>>> reads;
  reads.reserve(refs.size());
  for (const SecretRef& ref : refs) reads.push_back(readSecret(client, r.ctx, "secret/" + ref.tenantSlug + "/" + ref.slug));
  std::vector<bao::Result<bao::KVSecret>> values = co_await async::all(std::move(reads));
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const SecretRef& ref = refs[i];
    bao::Result<bao::KVSecret>& read = values[i];
    if (read.err) {
      // A live secret the pool has no entry for is left out; any other
      // failure leaves the answer incomplete, so none is given.
      if (read.err.kind() == bao::Error::Kind::kStatus && read.err.statusCode() == 404) continue;
      s.logger().warn("agent secrets: pool read failed", {{"pool", pool->id}, {"err", read.err.text()}});
      throw ClientError(503, kErrPoolUnavailable);
    }
    env[ref.env] = std::move(read.value.value);
  }
  writeJSON(w, 200, env);
}

}  // namespace quorvel::api::secrets
