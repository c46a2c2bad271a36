#pragma once
// The operator's read-only views through the real binary: the admin's
// session on the operator listener, rows seeded straight into its database.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/api/noc/operator_blackbox.h"
#include "tests/support/sql.h"

namespace quorvel::testsupport {

class OperatorViewsBlackbox : public OperatorBlackbox {
 protected:
  void SetUp() override {
    start();
    ASSERT_FALSE(HasFatalFailure());
    sql_ = std::make_unique<Sql>(tdb_.url());
    tenant_ = sql_->value(
        "INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES (gen_random_uuid(), 'Acme', "
        "'acme', '\\x00', '00000000-0000-0000-0000-000000000001') RETURNING id");
  }

  // A 200 answer's body; any other status fails the test.
  nlohmann::json view(const std::string& path) {
    auto res = httpRequest("GET", noc(path), as(admin_, ports_.noc));
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    return res.status == 200 ? res.json() : nlohmann::json();
  }
  HttpResult get(const std::string& path) { return httpRequest("GET", noc(path), as(admin_, ports_.noc)); }

  static constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";
  static constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";
  std::unique_ptr<Sql> sql_;
  std::string tenant_;
};

}  // namespace quorvel::testsupport
