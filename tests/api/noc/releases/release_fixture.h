/*
 * Each test gets a database, a route harness on its pool and a service token whose hash SetUp
 * stores, so SetUp must run before any call. Requests go through call, which sends the plaintext
 * token as a bearer and reads streamed answers to the end; post and publish build on it.
 * releaseBody signs whatever keys it ends up with through canonicalOf, and publish expects a 201
 * and hands back the new id. host, cluster and datacenter insert rows with fresh ids through sql,
 * which shares the harness's pool, so the routes see those rows.
 */
#pragma once
// The operator API of releases and rollouts on a fresh database through the
// real route table, called with a service token of role "releases"; signed
// releases published with a throwaway key, and hosts placed in clusters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/noc/releases/releases.h"
#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"
#include "tests/support/collected_body.h"
#include "tests/support/ed25519.h"

namespace quorvel::api::noc::releases {

using nlohmann::json;

inline constexpr const char* kDefaultDC = "00000000-0000-0000-0000-000000000001";
// No method here inserts this cluster, yet hosts placed in it are planned under kDefaultDC, so the
// tests rely on the database already holding it in that datacenter.
inline constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";

class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh UUID keeps the plaintext distinct per test; only its hash reaches the table, and
    // tokenID_ is the value audit rows should carry as actor.
    token_ = "release-token-" + auth::newUUID();
    tokenID_ = auth::newUUID();
    sql("INSERT INTO noc_service_tokens (id, name, token_hash, role) VALUES ($1, 'publisher', $2, 'releases')",
        {tokenID_, db::bytea(auth::HashToken(token_))});
  }

  struct Answer {
    int status;
    json body;
    // Checks is_object first because value() on an array or null body would throw rather than
    // return the fallback.
    std::string error() const { return body.is_object() ? body.value("error", "<none>") : "<not an object>"; }
  };

  // A call on the operator listener (or the public one), its streamed
  // answer read to the end.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const char* listener = "operator") {
    testroutes::Call c;
    c.method = method;
    c.path = path;
    c.body = body;
    c.headers = {{"Authorization", "Bearer " + token_}};
    http::Response w = h_.call(h_.mux(listener), c);
    std::string text = w.body;
    // A streamed answer's text replaces the plain body; runBlocking waits until the stream has
    // written everything.
    if (w.stream) {
      testsupport::CollectedBody collected;
      async::runBlocking(w.stream(collected));
      text = collected.text();
    }
    // An empty body reads as JSON null; any other text must parse, or json::parse throws.
    return {w.status, text.empty() ? json() : json::parse(text)};
  }
  Answer post(const std::string& path, const json& body, const char* listener = "operator") {
    return call("POST", path, body.dump(), listener);
  }

  // A publish body with the extra keys, signed over its canonical text.
  json releaseBody(const std::string& component = "gateway", const std::string& version = "1.2.3",
                   const json& extra = json::object()) {
    json b{{"component", component},   {"version", version},        {"sha256", std::string(64, 'a')},
           {"bytes", 1024},            {"artifact_uri", "https://x/y"}, {"protocol_min", 1},
           {"protocol_max", 1},        {"signing_key_id", "k1"},    {"signing_public_key", key_.publicHex()}};
    // Extra keys go in before signing, so an arch of arm64 is covered by the signature; keys that
    // canonicalOf ignores, such as channel, leave the signature unchanged.
    for (auto& [k, v] : extra.items()) b[k] = v;
    b["signature"] = key_.signHex(canonicalOf(b));
    return b;
  }
  std::string canonicalOf(const json& b) {
    // Missing or empty os and arch sign as linux and amd64, so a body without them signs the same
    // as one naming them.
    auto str = [&](const char* k, const char* def) {
      std::string v = b.value(k, "");
      return v.empty() ? std::string(def) : v;
    };
    std::string sha = b.value("sha256", "");
    // Missing numbers sign as 0, and the digest goes in exactly as sent, not lower-cased.
    return releaseCanonical({b.value("component", ""), b.value("version", ""), str("os", "linux"),
                             str("arch", "amd64"), sha, b.value("bytes", int64_t{0}), b.value("artifact_uri", ""),
                             b.value("protocol_min", int64_t{0}), b.value("protocol_max", int64_t{0}),
                             b.value("schema_compatibility", "")});
  }
  std::string publish(const std::string& component = "gateway", const std::string& version = "1.2.3",
                      const json& extra = json::object()) {
    Answer a = post("/v1/noc/releases", releaseBody(component, version, extra));
    EXPECT_EQ(a.status, 201) << a.body;
    return a.body.value("id", "");
  }

  // A host of the cluster with the status.
  std::string host(const std::string& cluster = kDefaultCluster, const std::string& status = "ready") {
    const std::string id = auth::newUUID();
    sql("INSERT INTO nodes (id, hostname, status, cluster_id) VALUES ($1, $2, $3, $4)",
        {id, "h-" + id, status, cluster.empty() ? db::Param(std::nullopt) : db::Param(cluster)});
    return id;
  }
  std::string cluster(const std::string& datacenter) {
    const std::string id = auth::newUUID();
    sql("INSERT INTO clusters (id, datacenter_id, slug) VALUES ($1, $2, $3)", {id, datacenter, "c" + id.substr(0, 8)});
    return id;
  }
  std::string datacenter() {
    const std::string id = auth::newUUID();
    sql("INSERT INTO datacenters (id, slug, name) VALUES ($1, $2, 'other')", {id, "dc" + id.substr(0, 8)});
    return id;
  }

  db::Result sql(const std::string& text, const db::Params& params = {}) {
    return testroutes::execBlocking(*db_.pool, text, params);
  }

  // db_ is declared before h_, so its pool exists when h_ is built from it.
  testroutes::Database db_;
  testroutes::Harness h_{db_.pool, {}};
  testsupport::Ed25519Key key_;
  std::string token_, tokenID_;
};

}  // namespace quorvel::api::noc::releases
