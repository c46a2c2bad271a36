// The operator chain when the database cannot answer who is calling: the
// caller is refused as unidentified, and the failure is logged, so an outage
// does not pass for a run of bad credentials.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/api/route_harness.h"

namespace quorvel::testroutes {
namespace {

class OperatorLookupFailure : public ::testing::Test {
 protected:
  // The warnings "best-effort step failed" logged so far, by step.
  std::vector<std::string> warnedSteps() {
    std::lock_guard lock(mu_);
    std::vector<std::string> steps;
    for (const std::string& line : lines_) {
      const nlohmann::json rec = nlohmann::json::parse(line, nullptr, false);
      if (rec.is_object() && rec.value("msg", "") == "best-effort step failed" && rec.value("level", "") == "WARN") {
        steps.push_back(rec.value("step", ""));
      }
    }
    return steps;
  }

  // A route behind the operator chain, with one credential.
  http::Response releases(const std::string& header, const std::string& value) {
    Call c;
    c.path = "/v1/noc/releases";
    c.headers = {{header, value}};
    return h_.call(h_.mux("operator"), c);
  }

  Database db_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  Harness h_{db_.pool, {}, [this](std::string_view line) {
               std::lock_guard lock(mu_);
               lines_.emplace_back(line);
             }};
};

TEST_F(OperatorLookupFailure, RefusedAsBeforeAndLoggedOnce) {
  struct Case {
    const char* name;
    const char* table;  // made unreadable for the call
    const char* header;
    const char* value;
    const char* step;
  } cases[] = {
      {"session cookie", "user_sessions", "Cookie", "quorvel_session=some-session-token", "operator session lookup"},
      {"service token", "noc_service_tokens", "Authorization", "Bearer some-service-token", "service token lookup"},
  };
  for (const Case& c : cases) {
    // An unknown credential is no failure: refused, nothing logged.
    http::Response unknown = releases(c.header, c.value);
    EXPECT_EQ(unknown.status, 401) << c.name;
    EXPECT_EQ(nlohmann::json::parse(unknown.body).value("error", ""), "operator session or service token required")
        << c.name;
    EXPECT_TRUE(warnedSteps().empty()) << c.name;

    execBlocking(*db_.pool, std::string("ALTER TABLE ") + c.table + " RENAME TO unreadable");
    http::Response failed = releases(c.header, c.value);
    execBlocking(*db_.pool, std::string("ALTER TABLE unreadable RENAME TO ") + c.table);
    EXPECT_EQ(failed.status, 401) << c.name;
    EXPECT_EQ(failed.body, unknown.body) << c.name;
    EXPECT_EQ(warnedSteps(), std::vector<std::string>{c.step}) << c.name;
    std::lock_guard lock(mu_);
    lines_.clear();
  }
}

}  // namespace
}  // namespace quorvel::testroutes
