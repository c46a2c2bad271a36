// Tenant KMS keys seen from outside: transit keys in the pool (a FakeBao),
// uses counted in the row, the one-key-per-path rule, against the real
// binary.
#include <gtest/gtest.h>

#include <thread>

#include "tests/api/secrets/secrets_fixture.h"

namespace quorvel {
namespace {

using testsupport::FakeBao;
using testsupport::HttpResult;
using testsupport::keysOf;
using testsupport::SecretsStack;
using Tenant = testsupport::TenantAPIServer::Tenant;

// Reads usage_count straight from the table, bypassing the API, and returns it as text, so callers
// compare against strings such as "2".
std::string usageOf(SecretsStack& s, const std::string& id) {
  return s.api.scalar("SELECT usage_count FROM kms_keys WHERE id = $1", {id});
}

// Takes one key from creation through encryption, decryption, failures, request checks and
// deletion, and checks the pool traffic, the events and the counter at each stage.
TEST(KmsKeysBlackbox, CreateEncryptDecryptAndCount) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant t = s.api.createTenant("acme");

  HttpResult res = s.api.call(t, "POST", "/v1/kms/keys", R"({"name":"k1"})");
  ASSERT_EQ(res.status, 201) << res.body;
  // Pins the exact set of fields the creation response carries.
  EXPECT_EQ(keysOf(res.body), (std::vector<std::string>{"id", "tenant_id", "name", "key_type", "status", "usage_count",
                                                        "created_at", "updated_at"}));
  const std::string id = res.json().value("id", "");
  EXPECT_EQ(res.json().value("key_type", ""), "aes256-gcm");
  EXPECT_EQ(res.json().value("status", ""), "ready");
  EXPECT_EQ(res.json().value("usage_count", -1), 0);
  EXPECT_EQ(res.json().value("tenant_id", ""), t.id);
  // The transit key name joins the tenant slug and the key name with a dash: "acme" and "k1" give
  // acme-k1.
  auto creates = s.bao->requestsTo("POST", "/v1/transit/keys/acme-k1");
  ASSERT_EQ(creates.size(), 1u);
  // The API's aes256-gcm is sent to the pool as aes256-gcm96.
  EXPECT_EQ(nlohmann::json::parse(creates[0].body), (nlohmann::json{{"type", "aes256-gcm96"}}));
  EXPECT_EQ(s.eventPayloads(t.id, "kms_key_created"), (std::vector<nlohmann::json>{{{"key_id", id}, {"name", "k1"}}}));

  const std::string keyPath = "/v1/kms/keys/" + id;
  res = s.api.call(t, "POST", keyPath + "/encrypt", R"({"plaintext":"hello"})");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string ciphertext = res.json().value("ciphertext", "");
  auto encrypts = s.bao->requestsTo("POST", "/v1/transit/encrypt/acme-k1");
  ASSERT_EQ(encrypts.size(), 1u);
  // The pool receives the plaintext in encoded form, not as the raw text; both forms are later
  // checked by expectNowhere.
  EXPECT_EQ(nlohmann::json::parse(encrypts[0].body), (nlohmann::json{{"plaintext", "aGVsbG8="}}));
  res = s.api.call(t, "POST", keyPath + "/decrypt", nlohmann::json{{"ciphertext", ciphertext}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (nlohmann::json{{"plaintext", "hello"}}));
  // Usage reads 2: one encrypt plus one decrypt.
  EXPECT_EQ(s.api.call(t, "GET", "/v1/kms/keys").json().at(0).value("usage_count", 0), 2);
  EXPECT_EQ(s.eventPayloads(t.id, "kms_encrypt").size(), 1u);
  EXPECT_EQ(s.eventPayloads(t.id, "kms_decrypt"), (std::vector<nlohmann::json>{{{"key_id", id}, {"name", "k1"}}}));

  // A refused ciphertext is the pool's word on it (422); a pool that never
  // answers has said nothing about it (503). Neither counts as a use.
  std::string tampered = ciphertext;
  // Changes the last character to a different letter; the ternary means it changes even when that
  // character was already 'A'.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  res = s.api.call(t, "POST", keyPath + "/decrypt", nlohmann::json{{"ciphertext", tampered}}.dump());
  EXPECT_EQ(res.status, 422) << res.body;
  EXPECT_EQ(res.errorText(), "decrypt failed (wrong key, tampered ciphertext)");
  // The dropped fault is set on the "/v1/transit/" prefix, and both the decrypt and encrypt calls
  // below fail with 503.
  s.bao->fail("POST", "/v1/transit/", FakeBao::Fault::dropped());
  res = s.api.call(t, "POST", keyPath + "/decrypt", nlohmann::json{{"ciphertext", ciphertext}}.dump());
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(res.errorText(), "secrets pool is not available right now");
  res = s.api.call(t, "POST", keyPath + "/encrypt", R"({"plaintext":"hello"})");
  EXPECT_EQ(res.status, 503) << res.body;
  // Only the message prefix is pinned with rfind(..., 0) == 0, because the rest of the message
  // carries pool detail.
  EXPECT_EQ(res.errorText().rfind("secrets pool encrypt failed: bao POST ", 0), 0u) << res.body;
  // Faults are cleared because the steps that follow need a working pool.
  s.bao->clearFaults();
  // Still 2: neither the 422 nor the two 503s raised the counter.
  EXPECT_EQ(usageOf(s, id), "2");

  // Checks that need no pool come first, in their order.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const std::size_t before = s.bao->requests().size();
  // A non-JSON body is refused with the same message as an empty plaintext, and a well-formed id
  // that matches no key gives 404 rather than 400.
  for (const Case& c : std::vector<Case>{
           {"/v1/kms/keys/nope/encrypt", R"({"plaintext":""})", 400, "invalid key id"},
           {keyPath + "/encrypt", R"({"plaintext":""})", 400, "plaintext is required"},
           {keyPath + "/encrypt", "not json", 400, "plaintext is required"},
           {keyPath + "/decrypt", "{}", 400, "ciphertext is required"},
           {"/v1/kms/keys/00000000-0000-0000-0000-0000000000ff/encrypt", R"({"plaintext":"x"})", 404,
            "kms key not found"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    res = s.api.call(t, "POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.errorText(), c.error);
  }
  EXPECT_EQ(s.bao->requests().size(), before);

  // Deletion: refused without a pool (the key would stay usable there),
  // then done; a deleted key no longer encrypts, and deletes again.
  s.bao->setHealth(FakeBao::Health::kSealed);
  EXPECT_EQ(s.api.call(t, "DELETE", keyPath).status, 503);
  EXPECT_EQ(s.api.scalar("SELECT status FROM kms_keys WHERE id = $1", {id}), "ready");
  s.bao->setHealth(FakeBao::Health::kHealthy);
  // Once the pool is healthy, the delete returns 204 and sends exactly one transit key delete.
  EXPECT_EQ(s.api.call(t, "DELETE", keyPath).status, 204);
  EXPECT_EQ(s.bao->requestsTo("DELETE", "/v1/transit/keys/acme-k1").size(), 1u);
  EXPECT_EQ(s.eventPayloads(t.id, "kms_key_deleted"), (std::vector<nlohmann::json>{{{"key_id", id}}}));
  EXPECT_EQ(s.api.call(t, "POST", keyPath + "/encrypt", R"({"plaintext":"x"})").errorText(), "kms key not found");
  // A second delete of the same key still returns 204.
  EXPECT_EQ(s.api.call(t, "DELETE", keyPath).status, 204);
  // The tenant list leaves deleted keys out, so it comes back empty.
  EXPECT_EQ(s.api.call(t, "GET", "/v1/kms/keys").json(), nlohmann::json::array());
  // Its name stays taken.
  res = s.api.call(t, "POST", "/v1/kms/keys", R"({"name":"k1"})");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.errorText(), "kms key name already in use");

  // Neither the plaintext, its encoded form nor the pool token may show up anywhere the stack
  // inspects.
  s.expectNowhere("hello");
  s.expectNowhere("aGVsbG8=");
  s.expectNowhere(s.bao->token());
}

// The tenant gets max_kms_keys=1, and the first key, "only", fills that single slot.
TEST(KmsKeysBlackbox, CreateRefusals) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant t = s.api.createTenant("acme", R"({"max_kms_keys":1})");
  ASSERT_EQ(s.api.call(t, "POST", "/v1/kms/keys", R"({"name":"only","key_type":"ed25519"})").status, 201);
  // ed25519 is passed to the pool unchanged.
  EXPECT_EQ(s.bao->keyType("acme-only"), "ed25519");

  struct Case {
    const char* body;
    int status;
    std::string error;
  };
  // None of the refusals below may reach the pool.
  const std::size_t before = s.bao->requests().size();
  for (const Case& c : std::vector<Case>{
           {R"({"name":"Big"})", 400, "name must be lowercase alphanumeric (dashes allowed)"},
           {R"({"name":"k","key_type":"rsa"})", 400, "key_type must be aes256-gcm or ed25519"},
           {R"({"name":"k"})", 429, "kms keys quota exceeded (max_kms_keys=1)"},
       }) {
    SCOPED_TRACE(c.body);
    HttpResult res = s.api.call(t, "POST", "/v1/kms/keys", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.errorText(), c.error);
  }
  EXPECT_EQ(s.bao->requests().size(), before);

  const Tenant free = s.api.createTenant("free");
  s.bao->setHealth(FakeBao::Health::kSealed);
  HttpResult res = s.api.call(free, "POST", "/v1/kms/keys", R"({"name":"k"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.errorText(), "secrets pool is not available right now");
  EXPECT_EQ(s.api.scalar("SELECT count(*) FROM kms_keys WHERE tenant_id = $1", {free.id}), "0");
}

// "a-b" + "c" and "a" + "b-c" are one transit key: only one tenant gets it,
// one after the other or both at once.
TEST(KmsKeysBlackbox, OnePathOneTenant) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant ab = s.api.createTenant("a-b");
  const Tenant a = s.api.createTenant("a");
  // "a-b" plus "c" gives the path a-b-c.
  ASSERT_EQ(s.api.call(ab, "POST", "/v1/kms/keys", R"({"name":"c"})").status, 201);
  const std::size_t before = s.bao->requests().size();
  // "a" plus "b-c" also gives a-b-c, so this request must be refused.
  HttpResult res = s.api.call(a, "POST", "/v1/kms/keys", R"({"name":"b-c"})");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.errorText(), "kms key name already in use");
  EXPECT_EQ(s.bao->requests().size(), before) << "the clash must be found before the pool";

  // Each round makes new tenants ("x0-y" and "x0", then "x1-y" and "x1", and so on), so every
  // round races for a path no earlier round has used.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    const Tenant first = s.api.createTenant("x" + n + "-y");
    const Tenant second = s.api.createTenant("x" + n);
    // Each thread writes only its own slot, and the slots are read only after both joins.
    long statuses[2] = {0, 0};
    std::thread one([&] { statuses[0] = s.api.call(first, "POST", "/v1/kms/keys", R"({"name":"z"})").status; });
    std::thread two([&] { statuses[1] = s.api.call(second, "POST", "/v1/kms/keys", R"({"name":"y-z"})").status; });
    one.join();
    two.join();
    // Exactly one request wins with 201 and the other gets 409.
    EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 201), 1);
    EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 409), 1);
    // In round 0 the stored path is transit/keys/x0-y-z, and exactly one row holds it.
    EXPECT_EQ(s.api.scalar("SELECT count(*) FROM kms_keys WHERE path = $1", {"transit/keys/x" + n + "-y-z"}), "1");
  }
}

TEST(KmsKeysBlackbox, AdminListMostUsedFirst) {
  SecretsStack s;
  ASSERT_TRUE(s.ok());
  const Tenant a = s.api.createTenant("alpha");
  const Tenant b = s.api.createTenant("beta");
  // Keys are spread over two tenants so that the admin list is shown to mix tenants.
  for (const auto& [tenant, name] :
       std::vector<std::pair<Tenant, std::string>>{{a, "rare"}, {b, "busy"}, {a, "mid"}, {b, "gone"}}) {
    ASSERT_EQ(s.api.call(tenant, "POST", "/v1/kms/keys", nlohmann::json{{"name", name}}.dump()).status, 201);
  }
  // Usage is set directly: busy 50, mid 7, gone 99, and rare gets 1 through the ELSE branch.
  s.api.rows("UPDATE kms_keys SET usage_count = CASE name WHEN 'busy' THEN 50 WHEN 'mid' THEN 7 WHEN 'gone' THEN 99"
             " ELSE 1 END");
  // gone has the highest count but is deleted, so the expected order is busy, mid, rare.
  s.api.rows("UPDATE kms_keys SET status = 'deleted' WHERE name = 'gone'");
  HttpResult res = s.admin("GET", "/admin/kmskeys");
  ASSERT_EQ(res.status, 200) << res.body;
  std::vector<std::string> order;
  for (const auto& item : res.json()) order.push_back(item.value("name", ""));
  EXPECT_EQ(order, (std::vector<std::string>{"busy", "mid", "rare"}));
  // Parsed as ordered_json to keep the field order of the first item; unlike the tenant view it
  // has tenant_slug and no updated_at.
  EXPECT_EQ(keysOf(nlohmann::ordered_json::parse(res.body)[0].dump()),
            (std::vector<std::string>{"id", "tenant_id", "tenant_slug", "name", "key_type", "status", "usage_count",
                                      "created_at"}));
  // The first item, busy, was created by beta.
  EXPECT_EQ(res.json().at(0).value("tenant_slug", ""), "beta");
}

}  // namespace
}  // namespace quorvel
