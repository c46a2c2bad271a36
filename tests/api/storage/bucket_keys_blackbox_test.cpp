// Bucket access keys through the real server against a fake Garage: the
// pool's state checked before the pool is called, the exact call, the
// secret shown once and stored wrapped, the pool's failures with no row
// written, and revocation through any bucket of the path.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "tests/api/storage/storage_fixture.h"
#include "tests/support/fake_garage.h"
#include "tests/support/quick_outbound.h"

namespace quorvel::testsupport {
namespace {

using Json = nlohmann::json;
using testing::FakeGarage;
using testing::ReceivedRequest;

// Each test gets its own fake Garage and its own storage stack. Members are initialised in
// declaration order, so outbound_ is set before stack_ is built from it; moving outbound_ below
// stack_ would hand the stack an unset value.
class BucketKeysBlackbox : public ::testing::Test {
 protected:
  // Stops the test before its body runs if the stack could not start.
  void SetUp() override { ASSERT_TRUE(stack_.ok()); }
  // Sends the request as tenant t through the stack's API helper; a call without a body sends an
  // empty one.
  HttpResult call(const TenantAPIServer::Tenant& t, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return stack_.api.call(t, method, path, body);
  }
  // A tenant with one bucket; the bucket's id.
  std::string bucketOf(const TenantAPIServer::Tenant& t, const std::string& slug = "media") {
    // The slug is spliced into the JSON text unescaped, so callers pass plain slugs with no quote
    // or backslash.
    HttpResult res = call(t, "POST", "/v1/buckets", R"({"slug":")" + slug + "\"}");
    // EXPECT rather than ASSERT because gtest's ASSERT_* only works in functions returning void;
    // on failure the test goes on with an empty id.
    EXPECT_EQ(res.status, 202) << res.body;
    // value("id", "") yields "" when the answer has no id, so a failed creation surfaces later as
    // a bad or unknown bucket.
    return res.json().value("id", "");
  }
  // The count comes back as text, so callers compare it with "0".
  std::string keyCount() { return stack_.api.scalar("SELECT count(*) FROM s3_keys"); }

  FakeGarage garage_;
  // A pool call's limit that a silent pool meets in seconds.
  const config::Outbound outbound_ = quickOutbound();
  // No environment overrides; only the pool call limit is shortened.
  StorageStack stack_{{}, outbound_};
};

TEST_F(BucketKeysBlackbox, ThePoolMustRunAndBeReachableBeforeItIsCalled) {
  auto t = stack_.api.createTenant("early");
  // No pool yet: the bucket check comes first, then the pool choice.
  EXPECT_EQ(call(t, "POST", "/v1/buckets/11111111-2222-3333-4444-555555555555/keys", "{}").errorText(),
            "bucket not found");
  // The pool row points at the fake's port and starts out provisioning; its id becomes $1 in the
  // setup SQL below.
  const std::string pool = stack_.pool({.status = "provisioning", .port = garage_.port()});
  // A provisioning pool is enough for a bucket to be created.
  const std::string bucket = bucketOf(t);
  struct Case {
    std::string setup;  // SQL on the pool row ($1), "" for none
    std::string path, body;
    int status;
    std::string error;
  };
  // Cases run in order on one pool row and each setup persists. The first three fail on input (bad
  // id, bad name, unknown field), so the body is checked before the pool's status. The
  // deployment_id set to NULL in the fifth case is still NULL in the sixth, yet the expected
  // answer there is the unwrap failure. The last case retires the pool, which then counts as no
  // pool at all.
  const std::vector<Case> cases = {
      {"", "/v1/buckets/x/keys", "{}", 400, "bad bucket id"},
      {"", "/v1/buckets/" + bucket + "/keys", R"({"name":"Ops"})", 400,
       "name must be lowercase alphanumeric (dashes allowed)"},
      {"", "/v1/buckets/" + bucket + "/keys", R"({"label":"x"})", 400, "invalid JSON body"},
      {"", "/v1/buckets/" + bucket + "/keys", "{}", 503, "object storage pool is not running yet"},
      {"UPDATE s3_pools SET status = 'running', deployment_id = NULL WHERE id = $1", "/v1/buckets/" + bucket + "/keys",
       "{}", 503, "s3 pool has no operational endpoint"},
      {"UPDATE s3_pools SET admin_token = $2 WHERE id = $1", "/v1/buckets/" + bucket + "/keys", "{}", 503,
       "s3 pool token unwrap failed"},
      {"UPDATE s3_pools SET status = 'retired' WHERE id = $1", "/v1/buckets/" + bucket + "/keys", "{}", 503,
       "no object storage pool provisioned yet"},
  };
  for (const Case& c : cases) {
    if (!c.setup.empty()) {
      // Every setup takes the pool id as $1.
      SqlParams params{pool};
      // Only the token case needs a second parameter.
      if (c.setup.find("$2") != std::string::npos) {
        // Wraps a token under a 32-byte key other than the server's, so the stored admin token
        // can't be unwrapped.
        params.push_back(StorageStack::wrap("token", "not the server key, 32 bytes lon"));
      }
      // Changes the row directly, bypassing the API.
      stack_.sql->query(c.setup, params);
    }
    HttpResult res = call(t, "POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.setup << " " << c.body << " " << res.body;
    EXPECT_EQ(res.errorText(), c.error) << c.setup;
  }
  // None of the refusals reached the pool or wrote a key row.
  EXPECT_TRUE(garage_.requests().empty());
  EXPECT_EQ(keyCount(), "0");
  // Exactly one unwrap failure is recorded as an event, from the token case.
  EXPECT_EQ(stack_.eventPayloads("", "secret_unwrap_failed").size(), 1u);
}

TEST_F(BucketKeysBlackbox, CreationCallsThePoolAndShowsTheSecretOnce) {
  // Creation works with the pool's default settings; the plain admin token is what the pool call
  // must present.
  stack_.pool({.port = garage_.port(), .adminToken = "plain-admin-token"});
  auto t = stack_.api.createTenant("shop");
  const std::string bucket = bucketOf(t);
  // A second bucket of the same tenant, used below to show that keys are listed per tenant rather
  // than per bucket.
  const std::string otherBucket = bucketOf(t, "logs");

  HttpResult res = call(t, "POST", "/v1/buckets/" + bucket + "/keys", "{}");
  ASSERT_EQ(res.status, 201) << res.body;
  // One key creation makes exactly one pool request.
  ASSERT_EQ(garage_.requests().size(), 1u);
  const ReceivedRequest sent = garage_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  // The target carries a trailing "?" with an empty query string.
  EXPECT_EQ(sent.target, "/v2/CreateKey?");
  EXPECT_EQ(sent.header("Authorization"), "Bearer plain-admin-token");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // The pool-side name is "quorv-" + tenant slug + "-" + key name: tenant "shop" and the default
  // name "default" give "quorv-shop-default".
  EXPECT_EQ(Json::parse(sent.body), (Json{{"name", "quorv-shop-default"}, {"neverExpires", true}}));

  // The credentials the fake handed out, which the answer must pass through unchanged.
  const FakeGarage::Key issued = garage_.issued()[0];
  Json key = res.json();
  const std::string id = key["id"];
  EXPECT_EQ(key["tenant_id"], t.id);
  EXPECT_EQ(key["name"], "default");
  EXPECT_EQ(key["access_key"], issued.accessKeyId);
  EXPECT_EQ(key["secret_key"], issued.secretAccessKey);
  EXPECT_EQ(key["status"], "active");
  EXPECT_EQ(key["created_at"].get<std::string>().size() > 0, true);
  EXPECT_EQ(key["endpoint"], "s3.storage.test");
  EXPECT_EQ(key["region"], "br-mg-1");

  // The stored secret must be the wrapped form, not the value shown in the answer.
  auto stored = stack_.api.rows("SELECT secret_key, kek_id FROM s3_keys WHERE id = $1", {id});
  ASSERT_EQ(stored.size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(stored[0][0].rfind("quov1:", 0), 0u) << stored[0][0];
  // Builds an envelope from the stack's master key to unwrap the stored secret independently of
  // the server.
  auto envelope = crypto::NewEnvEnvelope(StorageStack::kMasterKey, "").value;
  EXPECT_EQ(envelope->UnwrapValue(ctx::Context::background(), stored[0][0]).value, issued.secretAccessKey);
  // The kek_id column must name the KEK recorded in the wrapped value itself.
  EXPECT_EQ(stored[0][1], envelope->KEKOf(stored[0][0]));
  // The creation event carries the id, name and access key but no secret.
  EXPECT_EQ(stack_.eventPayloads(t.id, "s3_key_created"),
            (std::vector<Json>{Json{{"key_id", id}, {"name", "default"}, {"access_key", issued.accessKeyId}}}));

  // A second key of the same name is a second key; the listing under any
  // live bucket of the tenant shows both, newest first, never a secret.
  HttpResult again = call(t, "POST", "/v1/buckets/" + otherBucket + "/keys", R"({"name":"default"})");
  // A duplicate name is accepted, even through a different bucket, and gets fresh credentials.
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_NE(again.json()["access_key"], key["access_key"]);
  for (const std::string& b : {bucket, otherBucket}) {
    HttpResult list = call(t, "GET", "/v1/buckets/" + b + "/keys");
    ASSERT_EQ(list.status, 200) << list.body;
    Json keys = list.json();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["id"], again.json()["id"]);
    EXPECT_EQ(keys[1]["id"], id);
    EXPECT_EQ(keys[1]["endpoint"], "s3.storage.test");
    // Neither the secret's value nor the field name appears anywhere in the listing.
    EXPECT_EQ(list.body.find(issued.secretAccessKey), std::string::npos);
    EXPECT_EQ(list.body.find("secret_key"), std::string::npos);
  }
  // Once that bucket is deleted, keys can't be reached through it, although the same keys stay
  // listed under the first bucket.
  EXPECT_EQ(call(t, "DELETE", "/v1/buckets/" + otherBucket).status, 200);
  EXPECT_EQ(call(t, "GET", "/v1/buckets/" + otherBucket + "/keys").errorText(), "bucket not found");
  auto other = stack_.api.createTenant("other");
  // Another tenant can't read or create keys through this tenant's bucket.
  EXPECT_EQ(call(other, "GET", "/v1/buckets/" + bucket + "/keys").errorText(), "bucket not found");
  EXPECT_EQ(call(other, "POST", "/v1/buckets/" + bucket + "/keys", "{}").errorText(), "bucket not found");
  EXPECT_EQ(call(t, "GET", "/v1/buckets/x/keys").errorText(), "bad bucket id");
}

TEST_F(BucketKeysBlackbox, PoolFailuresAnswer503AndWriteNoRow) {
  stack_.pool({.port = garage_.port()});
  auto t = stack_.api.createTenant("fails");
  const std::string bucket = bucketOf(t);
  // A body longer than any cut applied to it.
  const std::string body500(500, 'x');
  // The prefix "garage /v2/CreateKey: 403 Forbidden: " is 37 characters, so this detail is 37 +
  // 200 + 3 = 240 characters long. The expected error keeps its first 200 characters (the prefix
  // and 163 x's) followed by the bytes written in the case literal.
  const std::string detail = "garage /v2/CreateKey: 403 Forbidden: " + std::string(200, 'x') + "...";
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Error statuses and successful answers without credentials both end up as 503 with the pool's
  // message after a fixed prefix.
  const std::vector<Case> cases = {
      {403, body500, "pool key creation failed: " + detail.substr(0, 200) + "\xE2\x80\xA6"},
      {200, "{}", "pool key creation failed: garage CreateKey: missing credentials in response"},
      {200, "", "pool key creation failed: garage CreateKey: missing credentials in response"},
      {500, "boom", "pool key creation failed: garage /v2/CreateKey: 500 Internal Server Error: boom"},
  };
  // Each case replaces the fake's answer before the next call.
  for (const Case& c : cases) {
    garage_.answer(c.status, c.body);
    HttpResult res = call(t, "POST", "/v1/buckets/" + bucket + "/keys", "{}");
    EXPECT_EQ(res.status, 503) << c.status << " " << c.body;
    EXPECT_EQ(res.errorText(), c.error);
  }
  // No failure wrote a key row or a creation event.
  EXPECT_EQ(keyCount(), "0");
  EXPECT_TRUE(stack_.eventPayloads(t.id, "s3_key_created").empty());
}

TEST_F(BucketKeysBlackbox, APoolThatNeverAnswersIsGivenUpAtTheCallsLimit) {
  stack_.pool({.port = garage_.port()});
  auto t = stack_.api.createTenant("slow");
  const std::string bucket = bucketOf(t);
  // The fake waits 20 s before answering, long after the server's pool call limit.
  garage_.answer(200, R"({"accessKeyId":"GKlate","secretAccessKey":"late"})", std::chrono::seconds(20));
  const auto start = std::chrono::steady_clock::now();
  // A raw request rather than stack_.api.call, so that the test passes its own client limit.
  HttpResult res = httpRequest("POST", stack_.api.publicURL() + "/v1/buckets/" + bucket + "/keys",
                               {{"Authorization", "Bearer " + t.apiKey}, {"Content-Type", "application/json"}}, "{}",
                               40000);
  // The call's own limit, as this server was given it, is the behaviour:
  // not before it, and well before a deployment's 15 s
  // (tests/config/outbound_test.cpp) or the pool's late answer.
  const auto took = std::chrono::steady_clock::now() - start;
  // The wait must end within a window from 1 s before to 4 s after the configured S3PoolCall
  // limit.
  EXPECT_GE(took, outbound_.S3PoolCall - std::chrono::seconds(1));
  EXPECT_LT(took, outbound_.S3PoolCall + std::chrono::seconds(4));
  EXPECT_EQ(res.status, 503) << res.body;
  // A timeout is reported like any other pool failure.
  EXPECT_EQ(res.errorText().rfind("pool key creation failed: ", 0), 0u) << res.body;
  EXPECT_EQ(keyCount(), "0");
}

TEST_F(BucketKeysBlackbox, RevocationNamesAnyBucketAndHappensOnce) {
  stack_.pool({.port = garage_.port()});
  auto t = stack_.api.createTenant("rotor");
  const std::string bucket = bucketOf(t);
  // Each call creates a key on the tenant's real bucket and expects 201.
  auto make = [&] {
    HttpResult res = call(t, "POST", "/v1/buckets/" + bucket + "/keys", "{}");
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json();
  };
  Json rotated = make(), deleted = make();
  // A well-formed id that names no bucket; revocation is expected to ignore it.
  const std::string anyBucket = "11111111-2222-3333-4444-555555555555";

  // Rotation and deletion each revoke their own key and are checked the same way.
  for (const auto& [method, suffix, key] :
       {std::tuple{"POST", "/rotate", rotated}, std::tuple{"DELETE", "", deleted}}) {
    const std::string path = "/v1/buckets/" + anyBucket + "/keys/" + key["id"].get<std::string>() + suffix;
    HttpResult first = call(t, method, path);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, "{\"status\":\"revoked\"}\n");
    // The second call finds no active key, so a revocation happens only once.
    HttpResult second = call(t, method, path);
    EXPECT_EQ(second.status, 404) << path;
    EXPECT_EQ(second.errorText(), "key not found");
    // A malformed key id is rejected even under a real bucket.
    EXPECT_EQ(call(t, method, "/v1/buckets/" + bucket + "/keys/x" + suffix).errorText(), "bad key id");
  }
  // Both rows end up revoked with rotated_at set, including the deleted one.
  EXPECT_EQ(stack_.api.column("SELECT status || ':' || (rotated_at IS NOT NULL) FROM s3_keys ORDER BY id"),
            (std::vector<std::string>{"revoked:true", "revoked:true"}));
  // Only the rotation produced an s3_key_rotated event.
  EXPECT_EQ(stack_.eventPayloads(t.id, "s3_key_rotated"),
            (std::vector<Json>{Json{{"key_id", rotated["id"]}, {"access_key", rotated["access_key"]}}}));
  // Revoked keys drop out of the listing.
  EXPECT_EQ(call(t, "GET", "/v1/buckets/" + bucket + "/keys").json(), Json::array());

  // Another tenant's key is not found, whatever the bucket of the path.
  Json kept = make();
  auto other = stack_.api.createTenant("thief");
  // The other tenant's rotation fails and leaves the key active.
  EXPECT_EQ(call(other, "POST", "/v1/buckets/" + anyBucket + "/keys/" + kept["id"].get<std::string>() + "/rotate")
                .errorText(),
            "key not found");
  EXPECT_EQ(stack_.api.scalar("SELECT status FROM s3_keys WHERE id = $1", {kept["id"].get<std::string>()}), "active");
}

TEST(BucketKeysAdminBaseBlackbox, TheConfiguredBaseReplacesThePoolsAddress) {
  FakeGarage garage;
  // The configured base ends in "/", yet the request target is still "/v2/CreateKey?".
  StorageStack stack({{"QUORVEL_S3_ADMIN_BASE", "http://127.0.0.1:" + std::to_string(garage.port()) + "/"}});
  ASSERT_TRUE(stack.ok());
  // Running, but with neither a node nor a port of its own.
  stack.pool({.onNode = false});
  auto t = stack.api.createTenant("based");
  HttpResult bucket = stack.api.call(t, "POST", "/v1/buckets", R"({"slug":"media"})");
  ASSERT_EQ(bucket.status, 202) << bucket.body;
  HttpResult res =
      stack.api.call(t, "POST", "/v1/buckets/" + bucket.json()["id"].get<std::string>() + "/keys", R"({"name":"ci"})");
  ASSERT_EQ(res.status, 201) << res.body;
  ASSERT_EQ(garage.requests().size(), 1u);
  EXPECT_EQ(garage.requests()[0].target, "/v2/CreateKey?");
  // Tenant "based" and key name "ci" give "quorv-based-ci".
  EXPECT_EQ(Json::parse(garage.requests()[0].body)["name"], "quorv-based-ci");
}

}  // namespace
}  // namespace quorvel::testsupport
