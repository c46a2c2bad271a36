/*
 * Runs the operator API handlers in process against a real database and seeds each test with
 * operators who can authenticate. SetUp builds the route harness over the test pool. It then
 * writes three operators with one-hour sessions, an infra service token, and a second datacenter
 * with one cluster. Helpers send requests through a named listener and read rows back. Only hashes
 * of session and service tokens are stored, while the raw values stay on the fixture for the
 * Cookie and Authorization headers. Streamed answers are drained into the body before a test sees
 * them.
 */
#pragma once
// The operator records against a real database, in process through the real
// route table: operators of each role with live sessions, an infra service
// token, a second datacenter with a cluster, and answers read whole even when
// the handler streams them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/tokens.h"
#include "internal/http/message.h"
#include "tests/api/route_harness.h"
#include "tests/support/collected_body.h"

namespace quorvel::api::noc {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// kUnknownID is never inserted by SetUp, so any lookup by it finds nothing.
inline constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";
inline constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";
inline constexpr const char* kOtherDatacenter = "0b0b0b0b-0000-4000-8000-000000000001";
inline constexpr const char* kOtherCluster = "0b0b0b0b-0000-4000-8000-000000000002";
inline constexpr const char* kUnknownID = "0e0e0e0e-0000-4000-8000-00000000dead";

struct Operator {
  std::string id, email, session;
};

class NocRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<testroutes::Harness>(
        db_.pool, std::map<std::string, std::string>{{"GATEWAY_TOKEN", "global-gateway-token"},
                                                     {"AGENT_INSTALL_TOKEN", "install-token"}});
    admin_ = addOperator("admin");
    infra_ = addOperator("infra");
    observer_ = addOperator("observer");
    serviceToken_ = "svc-" + auth::randToken(16);
    serviceID_ = auth::newUUID();
    // Only the hash of the service token is stored, with role infra; tests send serviceToken_
    // itself through bearer().
    sql("INSERT INTO noc_service_tokens (id, name, token_hash, role) VALUES ($1, 'robot', $2, 'infra')",
        {serviceID_, db::bytea(auth::HashToken(serviceToken_))});
    // The datacenter row goes in before the cluster row that names it as datacenter_id.
    sql("INSERT INTO datacenters (id, slug, name) VALUES ($1, 'other', 'Other')", {kOtherDatacenter});
    sql("INSERT INTO clusters (id, datacenter_id, slug) VALUES ($1, $2, 'other-a')", {kOtherCluster, kOtherDatacenter});
  }

  Operator addOperator(const std::string& role) {
    // The raw session token stays on the returned value for session(); the database gets only its
    // hash.
    Operator op{auth::newUUID(), role + "@ops.example", "sess-" + auth::randToken(16)};
    sql("INSERT INTO operators (id, email, password_hash, role) VALUES ($1, $2, 'x', $3)", {op.id, op.email, role});
    sql("INSERT INTO user_sessions (id, kind, operator_id, token_hash, expires_at) "
        "VALUES ($1, 'operator', $2, $3, now() + interval '1 hour')",
        {auth::newUUID(), op.id, db::bytea(auth::HashToken(op.session))});
    return op;
  }

  db::Result sql(const std::string& text, const db::Params& params = {}) {
    return testroutes::execBlocking(*db_.pool, text, params);
  }
  std::string one(const std::string& text, const db::Params& params = {}) {
    db::Result r = sql(text, params);
    // Reads only the first column of the first row. No rows and SQL NULL both give "<null>", so a
    // concatenation with any NULL part shows as "<null>" instead of a partial string.
    return r.empty() || r.isNull(0, 0) ? "<null>" : r.str(0, 0);
  }

  // The session cookie with the Origin a browser on the console sends.
  static Headers session(const Operator& op) {
    return {{"Cookie", "quorvel_session=" + op.session}, {"Origin", "http://localhost"}};
  }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  http::Response call(const std::string& listener, const std::string& method, const std::string& path,
                      const Headers& headers, const std::string& body = "") {
    testroutes::Call c;
    c.method = method;
    c.path = path;
    c.headers = headers;
    c.body = body;
    // Content-Type is added only for a non-empty body; an empty JSON object still gets it because
    // it dumps to "{}".
    if (!body.empty()) c.headers.emplace_back("Content-Type", "application/json");
    http::Response w = h_->call(h_->mux(listener), c);
    // A streaming handler fills the body through stream. Running the stream to completion and
    // copying its text lets tests read body the same way for both kinds of answer.
    if (w.stream) {
      testsupport::CollectedBody collected;
      async::runBlocking(w.stream(collected));
      w.body = collected.text();
    }
    return w;
  }
  http::Response noc(const std::string& method, const std::string& path, const Headers& headers,
                     const std::string& body = "") {
    return call("operator", method, path, headers, body);
  }
  http::Response noc(const std::string& method, const std::string& path, const Headers& headers, const json& body) {
    // Sends the dumped text, so keys in the wire body appear in nlohmann's sorted object order.
    return call("operator", method, path, headers, body.dump());
  }

  // Throws on a body that is not JSON.
  static json bodyOf(const http::Response& w) { return json::parse(w.body); }
  static std::string errOf(const http::Response& w) {
    try {
      return json::parse(w.body).value("error", "<none>");
    } catch (...) {
      return "<not json: " + w.body + ">";
    }
  }

  // The audit records of an action: actor id and detail text, oldest first.
  std::vector<std::pair<std::string, std::string>> auditOf(const std::string& action) {
    // Only operator actors are returned; ordering by id after at keeps rows written in the same
    // instant in a stable order.
    db::Result r =
        sql("SELECT actor_id, detail::text FROM audit_log WHERE action = $1 AND actor_kind = 'operator' "
            "ORDER BY at, id",
            {action});
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < r.rows(); ++i) out.emplace_back(r.str(i, 0), r.str(i, 1));
    return out;
  }

  // Declared before h_, so when members are destroyed in reverse order the pool outlives the
  // harness built over it.
  testroutes::Database db_;
  std::unique_ptr<testroutes::Harness> h_;
  Operator admin_, infra_, observer_;
  std::string serviceToken_, serviceID_;
};

}  // namespace quorvel::api::noc
