// Tenant secrets seen from outside: the value goes to the pool (a FakeBao
// behind a running pool row), the metadata and events stay here, against
// the real binary.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/api/secrets/secrets_fixture.h"

namespace quorvel {
namespace {

using testsupport::FakeBao;
using testsupport::HttpResult;
using testsupport::keysOf;
using testsupport::SecretsStack;
using Tenant = testsupport::TenantAPIServer::Tenant;

// Only slug and value are set, so each create below takes the default ttl and max_versions; an
// empty value is passed through as given so the server's own check can refuse it.
std::string createBody(const std::string& slug, const std::string& value) {
  return nlohmann::json{{"slug", slug}, {"value", value}}.dump();
}

// One secret followed through create, reveal, metadata-only read, versioned read, listing and
// another tenant's view; after each step it checks both the HTTP answer and the FakeBao's record
// of what reached the pool.
TEST(TenantSecretsBlackbox, CreateRevealListAndEvents) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant t = s.api.createTenant("acme");

  HttpResult res = s.api.call(t, "POST", "/v1/secrets", createBody("db-pass", "s3cret"));
  ASSERT_EQ(res.status, 201) << res.body;
  // keysOf reads the raw body in written order, so this pins the field order of the answer as well
  // as its set, with value last and present only because this is a create.
  EXPECT_EQ(keysOf(res.body), (std::vector<std::string>{"id", "tenant_id", "slug", "status", "version", "max_versions",
                                                        "last_rotated_at", "created_at", "updated_at", "value"}));
  const nlohmann::json created = res.json();
  const std::string id = created.value("id", "");
  EXPECT_EQ(created.value("tenant_id", ""), t.id);
  EXPECT_EQ(created.value("status", ""), "ready");
  EXPECT_EQ(created.value("version", 0), 1);
  EXPECT_EQ(created.value("max_versions", 0), 10);
  EXPECT_EQ(created.value("value", ""), "s3cret");
  // The times are the row's, not made up by the answer.
  EXPECT_EQ(s.api.scalar("SELECT created_at = $2::timestamptz AND updated_at = $3::timestamptz FROM secrets"
                         " WHERE id = $1",
                         {id, created.value("created_at", ""), created.value("updated_at", "")}),
            "t");

  // The HTTP write carries a data segment that the path stored on the row (checked below) lacks;
  // the tenant slug acme sits between the mount and the secret slug.
  auto writes = s.bao->requestsTo("POST", "/v1/secret/data/acme/db-pass");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(writes[0].body), (nlohmann::json{{"data", {{"value", "s3cret"}}}}));
  // The pool is called with the token the fixture gave the FakeBao, i.e. the one stored on the
  // pool row.
  EXPECT_EQ(writes[0].header("X-Vault-Token"), s.bao->token());
  // The created event names the pool that took the write but never the value.
  EXPECT_EQ(s.eventPayloads(t.id, "secret_created"),
            (std::vector<nlohmann::json>{{{"secret_id", id}, {"slug", "db-pass"}, {"pool", s.poolID}}}));
  EXPECT_EQ(s.api.scalar("SELECT path FROM secrets WHERE id = $1", {id}), "secret/acme/db-pass");

  res = s.api.call(t, "GET", "/v1/secrets/" + id);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json().value("value", ""), "s3cret");
  // A read without a version parameter records version 0 in the revealed event rather than the
  // row's version 1.
  EXPECT_EQ(s.eventPayloads(t.id, "secret_revealed"),
            (std::vector<nlohmann::json>{{{"secret_id", id}, {"slug", "db-pass"}, {"version", 0}}}));

  // Without the value the pool is not asked and nothing is recorded.
  const std::size_t before = s.bao->requests().size();
  // value=false answers from the row alone; the unchanged request count and single revealed event
  // show neither the pool nor the event log is touched.
  res = s.api.call(t, "GET", "/v1/secrets/" + id + "?value=false");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(res.json().contains("value"));
  EXPECT_EQ(s.bao->requests().size(), before);
  EXPECT_EQ(s.eventPayloads(t.id, "secret_revealed").size(), 1u);

  // An older version: the number's digits only; the record keeps the current version.
  s.bao->putSecret("acme/db-pass", "newer");
  // Only the leading digits of 2abc are forwarded, so the pool sees ?version=2; the answer carries
  // the pool's value newer but still version 1 from the row.
  res = s.api.call(t, "GET", "/v1/secrets/" + id + "?version=2abc");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json().value("value", ""), "newer");
  EXPECT_EQ(res.json().value("version", 0), 1);
  // back() is used because the earlier plain reveal also read this path.
  auto reads = s.bao->requestsTo("GET", "/v1/secret/data/acme/db-pass");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().target, "/v1/secret/data/acme/db-pass?version=2");

  // The list: no value, newest first, deleted rows left out.
  ASSERT_EQ(s.api.call(t, "POST", "/v1/secrets", createBody("second", "v2")).status, 201);
  ASSERT_EQ(s.api.call(t, "POST", "/v1/secrets", createBody("gone", "v3")).status, 201);
  // Marking gone deleted and moving db-pass an hour back leaves two rows, with second newer than
  // db-pass, which fixes the expected order.
  s.api.rows("UPDATE secrets SET status = 'deleted' WHERE slug = 'gone'");
  s.api.rows("UPDATE secrets SET created_at = now() - interval '1 hour' WHERE id = $1", {id});
  res = s.api.call(t, "GET", "/v1/secrets");
  ASSERT_EQ(res.status, 200) << res.body;
  const nlohmann::json list = res.json();
  ASSERT_EQ(list.size(), 2u) << res.body;
  EXPECT_EQ(list[0].value("slug", ""), "second");
  EXPECT_EQ(list[1].value("slug", ""), "db-pass");
  // List items carry the same fields as a create answer, in the same order, minus value.
  EXPECT_EQ(keysOf(nlohmann::ordered_json::parse(res.body)[1].dump()),
            (std::vector<std::string>{"id", "tenant_id", "slug", "status", "version", "max_versions",
                                      "last_rotated_at", "created_at", "updated_at"}));

  // Another tenant sees none of it.
  const Tenant other = s.api.createTenant("other");
  // A foreign tenant gets not found and 404, never a forbidden answer, and an empty array for its
  // list.
  EXPECT_EQ(s.api.call(other, "GET", "/v1/secrets/" + id).errorText(), "secret not found");
  EXPECT_EQ(s.api.call(other, "DELETE", "/v1/secrets/" + id).status, 404);
  EXPECT_EQ(s.api.call(other, "GET", "/v1/secrets").json(), nlohmann::json::array());

  // Both the value and the pool token are checked against every stdout line and every event
  // payload.
  s.expectNowhere("s3cret");
  s.expectNowhere(s.bao->token());
}

TEST(TenantSecretsBlackbox, CreateRefusalsTouchNoPool) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  // With max_secrets 2, live counts and old, deleted by SQL, does not; so short below is the
  // second live secret and long is the third.
  const Tenant t = s.api.createTenant("acme", R"({"max_secrets":2})");
  ASSERT_EQ(s.api.call(t, "POST", "/v1/secrets", createBody("live", "x")).status, 201);
  ASSERT_EQ(s.api.call(t, "POST", "/v1/secrets", createBody("old", "x")).status, 201);
  s.api.rows("UPDATE secrets SET status = 'deleted' WHERE slug = 'old'");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // Every case is refused before any pool call, including the 409s, whose slug check also covers
  // deleted rows; an unknown key fails decoding as a whole rather than being ignored.
  const std::vector<Case> cases = {
      {"upper-case slug", createBody("DB", "x"), 400, "slug must be lowercase alphanumeric (dashes allowed)"},
      {"empty value", createBody("db", ""), 400, "value is required"},
      {"ttl too short", R"({"slug":"db","value":"x","ttl_seconds":59})", 400, "ttl_seconds must be 60..2592000"},
      {"ttl too long", R"({"slug":"db","value":"x","ttl_seconds":2592001})", 400, "ttl_seconds must be 60..2592000"},
      {"unknown key", R"({"slug":"db","value":"x","colour":1})", 400, "invalid JSON body"},
      {"live slug", createBody("live", "y"), 409, "secret slug already in use"},
      {"deleted slug", createBody("old", "y"), 409, "secret slug already in use"},
  };
  // The count covers every request kind, so not even a health check may happen for a refused
  // create.
  const std::size_t before = s.bao->requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult res = s.api.call(t, "POST", "/v1/secrets", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.errorText(), c.error);
  }
  EXPECT_EQ(s.bao->requests().size(), before) << "a refused create reached the pool";
  // The old row was deleted in the database only, so its value is still in the pool; this shows
  // the refused create did not overwrite it with y.
  EXPECT_EQ(s.bao->secret("acme/old"), "x");

  // The bounds themselves pass; the second live secret fills the quota.
  HttpResult res = s.api.call(t, "POST", "/v1/secrets", R"({"slug":"short","value":"x","ttl_seconds":60})");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.json().value("ttl_seconds", 0), 60);
  EXPECT_TRUE(res.json().contains("expires_at"));
  // The quota refusal must also leave the pool untouched, hence a fresh count after the successful
  // create.
  const std::size_t full = s.bao->requests().size();
  res = s.api.call(t, "POST", "/v1/secrets", R"({"slug":"long","value":"x","ttl_seconds":2592000})");
  EXPECT_EQ(res.status, 429) << res.body;
  EXPECT_EQ(res.errorText(), "secrets quota exceeded (max_secrets=2)");
  EXPECT_EQ(s.bao->requests().size(), full);
  // A tenant created without limits may take the longest allowed ttl.
  const Tenant unlimited = s.api.createTenant("free");
  EXPECT_EQ(s.api.call(unlimited, "POST", "/v1/secrets", R"({"slug":"long","value":"x","ttl_seconds":2592000})")
                .status,
            201);

  // No usable pool: nothing is stored anywhere.
  s.bao->setHealth(FakeBao::Health::kSealed);
  // A sealed pool answers 503 with a retry hint, and the zero count shows no row is left behind.
  res = s.api.call(unlimited, "POST", "/v1/secrets", createBody("later", "x"));
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(res.errorText(), "secrets pool is not available right now; try again shortly");
  EXPECT_EQ(s.api.scalar("SELECT count(*) FROM secrets WHERE slug = 'later'"), "0");

  // A pool that refuses the write leaves no row, and says why, cut short.
  s.bao->setHealth(FakeBao::Health::kHealthy);
  // The fault matches every POST under the data prefix and answers 500 with a 400-character body.
  s.bao->fail("POST", "/v1/secret/data/", FakeBao::Fault::answer(500, std::string(400, 'z')));
  res = s.api.call(unlimited, "POST", "/v1/secrets", createBody("later", "x"));
  EXPECT_EQ(res.status, 503) << res.body;
  const std::string text = res.errorText();
  EXPECT_EQ(text.rfind("secrets pool write failed: bao POST ", 0), 0u) << text;
  // Whatever follows the prefix, including bao POST and the pool's 400-character answer, is cut to
  // 203 characters.
  EXPECT_EQ(text.size(), std::string("secrets pool write failed: ").size() + 200 + 3) << text;
  EXPECT_EQ(s.api.scalar("SELECT count(*) FROM secrets WHERE slug = 'later'"), "0");
}

// Eight creates of one slug race; exactly one wins with 201, the other seven get 409, and the pool
// sees one write, so the slug is claimed before the pool is written.
TEST(TenantSecretsBlackbox, ConcurrentCreatesOfOneSlugWriteThePoolOnce) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant t = s.api.createTenant("acme");
  std::vector<long> statuses(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // i is captured by value and each thread writes only its own slot of statuses, which is sized
    // up front and never resized.
    threads.emplace_back([&, i] {
      statuses[i] = s.api.call(t, "POST", "/v1/secrets", createBody("race", "value-" + std::to_string(i))).status;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  EXPECT_EQ(s.bao->requestsTo("POST", "/v1/secret/data/acme/race").size(), 1u);
}

TEST(TenantSecretsBlackbox, PatchRotateExpireAndDelete) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant t = s.api.createTenant("acme");
  HttpResult res = s.api.call(t, "POST", "/v1/secrets", R"({"slug":"db-pass","value":"s3cret","ttl_seconds":3600})");
  ASSERT_EQ(res.status, 201) << res.body;
  const std::string id = res.json().value("id", "");
  const std::string path = "/v1/secrets/" + id;
  // Returns the first row's named columns as strings; at(0) throws if the id no longer matches a
  // row.
  auto row = [&](const std::string& columns) {
    return s.api.rows("SELECT " + columns + " FROM secrets WHERE id = $1", {id}).at(0);
  };

  struct Refusal {
    const char* body;
    std::string error;
  };
  // A null field counts as absent, so the second body fails like {}; max_versions is bounded
  // 1..100.
  for (const Refusal& c : std::vector<Refusal>{{"{}", "ttl_seconds or max_versions required"},
                                               {R"({"ttl_seconds":null,"max_versions":null})",
                                                "ttl_seconds or max_versions required"},
                                               {R"({"max_versions":0})", "max_versions must be 1..100"},
                                               {R"({"max_versions":101})", "max_versions must be 1..100"},
                                               {R"({"ttl_seconds":59})", "ttl_seconds must be 60..2592000"}}) {
    SCOPED_TRACE(c.body);
    res = s.api.call(t, "PATCH", path, c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.errorText(), c.error);
  }
  // A non-UUID id is refused as invalid before any lookup.
  EXPECT_EQ(s.api.call(t, "PATCH", "/v1/secrets/nope", R"({"max_versions":5})").errorText(), "invalid secret id");

  // Setting ttl_seconds 120 recomputes expires_at more than 100 seconds ahead and leaves
  // max_versions at its default 10.
  res = s.api.call(t, "PATCH", path, R"({"ttl_seconds":120})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(row("ttl_seconds, max_versions, expires_at > now() + interval '100 seconds'"),
            (std::vector<std::string>{"120", "10", "t"}));
  // A patch with only max_versions also clears ttl_seconds and expires_at, as the row check after
  // it shows.
  res = s.api.call(t, "PATCH", path, R"({"max_versions":5})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (nlohmann::json{{"status", "ok"}}));
  EXPECT_EQ(row("ttl_seconds IS NULL, expires_at IS NULL, max_versions"), (std::vector<std::string>{"t", "t", "5"}));
  // Two events for the two successful patches; the refused ones recorded none.
  EXPECT_EQ(s.eventPayloads(t.id, "secret_updated").size(), 2u);

  // Rotation without a body draws a random value; the pool numbers it.
  res = s.api.call(t, "POST", path + "/rotate");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string random = res.json().value("value", "");
  EXPECT_TRUE(std::regex_match(random, std::regex("[0-9a-f]{64}"))) << random;
  EXPECT_EQ(res.json().value("version", 0), 2);
  EXPECT_EQ(res.json().value("max_versions", 0), 5);
  EXPECT_EQ(s.bao->secret("acme/db-pass"), random);
  EXPECT_EQ(s.eventPayloads(t.id, "secret_rotated").back(),
            (nlohmann::json{{"secret_id", id}, {"slug", "db-pass"}, {"version", 2}}));

  // The pool's version unreadable: the one after the stored version.
  s.bao->fail("GET", "/v1/secret/data/", FakeBao::Fault::answer(500, "busy"));
  res = s.api.call(t, "POST", path + "/rotate", R"({"value":"third"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json().value("version", 0), 3);
  EXPECT_EQ(res.json().value("value", ""), "third");
  EXPECT_EQ(row("version"), (std::vector<std::string>{"3"}));
  s.bao->clearFaults();

  // Past its expiry: listed as stored, read as expired, rotated back to life.
  s.api.rows("UPDATE secrets SET ttl_seconds = 60, expires_at = now() - interval '1 second' WHERE id = $1", {id});
  res = s.api.call(t, "GET", path);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.errorText(), "secret is expired");
  EXPECT_EQ(s.api.call(t, "GET", path + "?value=false").json().value("status", ""), "expired");
  EXPECT_EQ(s.api.call(t, "GET", "/v1/secrets").json().at(0).value("status", ""), "ready");
  // Rotation accepts an expired secret and keeps its ttl_seconds of 60, after which the value
  // reads again.
  res = s.api.call(t, "POST", path + "/rotate", R"({"value":"fourth"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json().value("ttl_seconds", 0), 60);
  EXPECT_EQ(s.api.call(t, "GET", path).json().value("value", ""), "fourth");

  // Deletion without a pool would leave the value behind: refused, row kept.
  s.bao->setHealth(FakeBao::Health::kSealed);
  res = s.api.call(t, "DELETE", path);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.errorText(), "secrets pool is not available right now");
  EXPECT_EQ(row("status"), (std::vector<std::string>{"ready"}));
  EXPECT_EQ(s.api.call(t, "POST", path + "/rotate").errorText(), "secrets pool is not available right now");
  s.bao->setHealth(FakeBao::Health::kHealthy);

  res = s.api.call(t, "DELETE", path);
  EXPECT_EQ(res.status, 204) << res.body;
  // Deletion goes to the metadata path, so afterwards the pool holds no version of the secret at
  // all.
  EXPECT_EQ(s.bao->requestsTo("DELETE", "/v1/secret/metadata/acme/db-pass").size(), 1u);
  EXPECT_EQ(s.bao->secret("acme/db-pass"), std::nullopt);
  EXPECT_EQ(s.eventPayloads(t.id, "secret_deleted"),
            (std::vector<nlohmann::json>{{{"secret_id", id}, {"slug", "db-pass"}}}));
  // After deletion the row stays readable as metadata with status deleted, but a value read is
  // 409.
  res = s.api.call(t, "GET", path);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.errorText(), "secret is deleted");
  EXPECT_EQ(s.api.call(t, "GET", path + "?value=false").json().value("status", ""), "deleted");

  s.expectNowhere("s3cret");
  s.expectNowhere("fourth");
}

TEST(TenantSecretsBlackbox, VersionsAndAdminList) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant a = s.api.createTenant("alpha");
  const Tenant b = s.api.createTenant("beta");
  // The versions list holds the version the fixture gave its pool.
  EXPECT_EQ(s.api.call(a, "GET", "/v1/secrets/versions").json(), (nlohmann::json{{"versions", {"2"}}}));

  for (const auto& [tenant, slug] : std::vector<std::pair<Tenant, std::string>>{
           {a, "oldest"}, {b, "middle"}, {a, "newest"}, {b, "broken"}, {a, "gone"}}) {
    ASSERT_EQ(s.api.call(tenant, "POST", "/v1/secrets", createBody(slug, "x")).status, 201);
  }
  // Ages set here: oldest 30 minutes, broken 20, middle 10, newest and gone 0.
  s.api.rows("UPDATE secrets SET created_at = now() - make_interval(mins => CASE slug WHEN 'oldest' THEN 30"
             " WHEN 'broken' THEN 20 WHEN 'middle' THEN 10 ELSE 0 END)");
  s.api.rows("UPDATE secrets SET status = 'degraded' WHERE slug = 'broken'");
  s.api.rows("UPDATE secrets SET status = 'deleted' WHERE slug = 'gone'");

  HttpResult res = s.admin("GET", "/admin/secrets");
  ASSERT_EQ(res.status, 200) << res.body;
  std::vector<std::string> order;
  for (const auto& item : res.json()) order.push_back(item.value("slug", ""));
  // gone is left out as deleted; broken, though 20 minutes old, comes first as the only degraded
  // row, and the ready rows follow newest first across both tenants.
  EXPECT_EQ(order, (std::vector<std::string>{"broken", "newest", "middle", "oldest"}));
  EXPECT_EQ(res.json().at(0).value("tenant_slug", ""), "beta");
  // Admin items add tenant_slug and drop max_versions, the update time and any value.
  EXPECT_EQ(keysOf(nlohmann::ordered_json::parse(res.body)[0].dump()),
            (std::vector<std::string>{"id", "tenant_id", "tenant_slug", "slug", "status", "version",
                                      "last_rotated_at", "created_at"}));
}

}  // namespace
}  // namespace quorvel
