#pragma once
// A fixture for in-process tests of tenant routes: the real route table on a
// fresh database shared by the suite, tenants with API keys (and e-mail
// addresses) written by SQL, the worker's rows through SqlWorker, and the
// server's structured log kept for inspection.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"
#include "tests/support/sql_worker.h"

namespace quorvel::testroutes {

class TenantHarnessTest : public ::testing::Test {
 protected:
  struct Tenant {
    std::string id, slug, key, email;
  };

  static void SetUpTestSuite() { db_ = new Database(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Settings of the server beyond the database.
  virtual std::map<std::string, std::string> serverEnv() { return {}; }

  void SetUp() override {
    sql_ = std::make_unique<testsupport::SqlWorker>(db_->tdb.url());
    harness_ = std::make_unique<Harness>(db_->pool, serverEnv(), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.push_back(nlohmann::json::parse(line, nullptr, false));
    });
  }

  // A tenant with its default project; the e-mail is stored as given.
  Tenant tenant(const std::string& email = "") {
    Tenant t;
    t.id = auth::newUUID();
    t.slug = "t-" + t.id.substr(0, 8);
    t.key = "quorv_test-" + auth::newUUID();
    t.email = email.empty() ? t.slug + "@example.test" : email;
    execBlocking(*db_->pool,
                 "INSERT INTO tenants (id, name, slug, email, api_key_hash) VALUES ($1, $2, $2, $3, $4)",
                 {t.id, t.slug, t.email, db::bytea(auth::HashToken(t.key))});
    return t;
  }

  // A request to the public listener under the tenant's API key.
  http::Response call(const Tenant& t, const std::string& method, const std::string& path,
                      const std::string& body = "") {
    Call c;
    c.method = method;
    c.path = path;
    c.body = body;
    c.headers = {{"Authorization", "Bearer " + t.key}, {"Content-Type", "application/json"}};
    return harness_->call(harness_->pub, c);
  }

  // A request to the internal listener with the given bearer ("" for none).
  http::Response internal(const std::string& method, const std::string& path, const std::string& bearer,
                          const std::string& body = "") {
    Call c;
    c.method = method;
    c.path = path;
    c.body = body;
    if (!bearer.empty()) c.headers.emplace_back("Authorization", "Bearer " + bearer);
    c.headers.emplace_back("Content-Type", "application/json");
    return harness_->call(harness_->internal, c);
  }

  std::vector<nlohmann::json> logsWith(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : logs_)
      if (l.is_object() && l.value("msg", "") == msg) out.push_back(l);
    return out;
  }

  testsupport::SqlWorker& sql() { return *sql_; }

  static Database* db_;
  std::unique_ptr<testsupport::SqlWorker> sql_;
  std::unique_ptr<Harness> harness_;
  std::mutex mu_;
  std::vector<nlohmann::json> logs_;
};

inline Database* TenantHarnessTest::db_ = nullptr;

}  // namespace quorvel::testroutes
