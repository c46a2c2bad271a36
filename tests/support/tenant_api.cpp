/*
 * Starts the real server on a fresh migrated database with a fixed bootstrap key, waits until it
 * serves, and only then opens the Sql connection; ok() is true only when both happened.
 * createTenant uses the bootstrap key to make a tenant and learn its API key, which call then
 * sends on each request. rows, column and scalar read the database directly.
 */
#include "tests/support/tenant_api.h"

#include <gtest/gtest.h>

namespace quorvel::testsupport {

namespace {

constexpr const char* kBootstrapKey = "tenant-api-tests-bootstrap-0123456789";

}  // namespace

TenantAPIServer::TenantAPIServer(std::map<std::string, std::string> extraEnv, const config::Outbound& outbound) {
  auto env = ports_.env(db_.url());
  env["BOOTSTRAP_API_KEY"] = kBootstrapKey;
  // Applied last, so extraEnv can override the bootstrap key or any value set above.
  for (auto& [k, v] : extraEnv) env[k] = v;
  proc_ = std::make_unique<ServerProcess>(env, outbound);
  ::testing::AssertionResult serving = waitServing(*proc_, ports_);
  if (!serving) {
    ADD_FAILURE() << serving.message() << "\n" << proc_->stderrText();
    // Leaves sql_ null and ok_ false; rows, column and scalar use sql_, so a test checks ok()
    // first.
    return;
  }
  sql_ = std::make_unique<Sql>(db_.url());
  ok_ = true;
}

TenantAPIServer::~TenantAPIServer() {
  sql_.reset();
  proc_.reset();
}

TenantAPIServer::Tenant TenantAPIServer::createTenant(const std::string& slug, const std::string& limits) {
  const std::string body = R"({"name":")" + slug + R"(","slug":")" + slug + R"(","limits":)" + limits + "}";
  HttpResult res = httpRequest("POST", ports_.urls()[0] + "/v1/tenants",
                               {{"Authorization", std::string("Bearer ") + kBootstrapKey}}, body);
  EXPECT_EQ(res.status, 201) << res.body;
  nlohmann::json j = res.json();
  // Missing fields become empty strings rather than throwing, so a failed request shows through
  // the EXPECT above.
  return Tenant{j.value("id", ""), slug, j.value("api_key", "")};
}

HttpResult TenantAPIServer::call(const Tenant& t, const std::string& method, const std::string& path,
                                 const std::string& body) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + t.apiKey}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return httpRequest(method, ports_.urls()[0] + path, headers, body);
}

std::vector<std::vector<std::string>> TenantAPIServer::rows(const std::string& sql,
                                                            const std::vector<std::string>& params) {
  // Each string becomes a non-null parameter, so "" is sent as empty text, never NULL.
  return sql_->rows(sql, SqlParams(params.begin(), params.end()));
}

std::vector<std::string> TenantAPIServer::column(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<std::string> out;
  for (auto& row : rows(sql, params)) out.push_back(row.empty() ? "" : row[0]);
  return out;
}

std::string TenantAPIServer::scalar(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<std::string> col = column(sql, params);
  return col.empty() ? "" : col[0];
}

}  // namespace quorvel::testsupport
