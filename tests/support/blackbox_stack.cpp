/*
 * This file builds the black-box stage in a fixed order. The scratch directory comes first, then
 * the options, then the server started through api with the environment derived from those
 * options. If the server comes up, the SQL worker, the tenants and the registered fake agents
 * follow. The request helpers only add the bearer and content-type headers. The query helpers read
 * back through the SQL worker or api.column.
 */
#include "tests/support/blackbox_stack.h"

#include <gtest/gtest.h>

namespace quorvel::testsupport {

namespace {

// Agent settings are written first so that any key in options.env replaces them.
std::map<std::string, std::string> serverEnv(const BlackboxStack::Options& options) {
  std::map<std::string, std::string> env;
  if (options.agents.count > 0) {
    env["AGENT_INSTALL_TOKEN"] = options.agents.installToken;
    // A registered node stays live for the whole test without heartbeats.
    env["NODE_TTL"] = "1h";
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  return env;
}

// An empty bearer sends no Authorization header, and an empty body sends no Content-Type.
HttpResult bearerRequest(const std::string& method, const std::string& url, const std::string& bearer,
                         const std::string& body, long timeoutMs) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return httpRequest(method, url, headers, body, timeoutMs);
}

}  // namespace

// This delegates to the other constructor. The lambda ignores the scratch path and returns the
// caller's options.
BlackboxStack::BlackboxStack(const Options& options)
    : BlackboxStack([&options](const std::string&) { return options; }) {}

// Members are initialised in declaration order: scratch_, then options_, then api. So the scratch
// path exists before options is called, and options_ is filled before serverEnv reads it.
// Reordering those members would break this.
BlackboxStack::BlackboxStack(const std::function<Options(const std::string& scratch)>& options)
    : options_(options(scratch_.path())), api(serverEnv(options_), options_.outbound) {
  // If the server never came up, sql, tenants and agents stay empty and ok() reports false.
  if (!api.ok()) return;
  sql = std::make_unique<SqlWorker>(api.databaseURL());
  for (const std::string& slug : options_.tenants) tenants.push_back(api.createTenant(slug));
  const Agents& nodes = options_.agents;
  nlohmann::json registration = nlohmann::json::object();
  if (!nodes.capacity.is_null()) registration["capacity"] = nodes.capacity;
  // Hosts are numbered from 1. A failed registration is recorded with EXPECT, not ASSERT, so the
  // agent is still kept and the loop continues.
  for (int i = 1; i <= nodes.count; ++i) {
    auto agent = std::make_unique<FakeAgent>(api.internalURL(), nodes.hostPrefix + "-" + std::to_string(i));
    if (nodes.ownSources) agent->setSource(freshLoopbackSource());
    HttpResult reg = agent->registerNode(nodes.installToken, registration);
    EXPECT_EQ(reg.status, 201) << reg.body;
    agents.push_back(std::move(agent));
  }
}

HttpResult BlackboxStack::publicRequest(const std::string& method, const std::string& path, const std::string& bearer,
                                        const std::string& body, long timeoutMs) {
  return bearerRequest(method, api.publicURL() + path, bearer, body, timeoutMs);
}

HttpResult BlackboxStack::internalRequest(const std::string& method, const std::string& path,
                                          const std::string& bearer, const std::string& body, long timeoutMs) {
  return bearerRequest(method, api.internalURL() + path, bearer, body, timeoutMs);
}

std::vector<FakeAgent*> BlackboxStack::agentList() const {
  std::vector<FakeAgent*> out;
  for (const auto& a : agents) out.push_back(a.get());
  return out;
}

// This parses the single value as a number, so std::stoll throws if the statement answers anything
// else.
long long BlackboxStack::count(const std::string& query, const SqlParams& params) {
  return std::stoll(sql->value(query, params));
}

long long BlackboxStack::replacementsOf(const std::string& deploymentID) {
  return count("SELECT count(*) FROM deployments WHERE replacement_of = $1", {deploymentID});
}

std::vector<nlohmann::json> BlackboxStack::eventPayloads(const std::string& tenantID, const std::string& type) {
  std::vector<nlohmann::json> out;
  // An empty tenantID becomes NULL through NULLIF, and IS NOT DISTINCT FROM then matches the rows
  // written without a tenant. Ordering by id after created_at keeps rows with the same timestamp
  // in a stable order.
  for (const std::string& p : api.column(
           "SELECT payload::text FROM events WHERE tenant_id IS NOT DISTINCT FROM NULLIF($1, '')::uuid"
           " AND type = $2 ORDER BY created_at, id",
           {tenantID, type})) {
    out.push_back(nlohmann::json::parse(p));
  }
  return out;
}

}  // namespace quorvel::testsupport
