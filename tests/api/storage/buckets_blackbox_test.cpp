// Buckets through the real server: the pool chosen before anything else, the
// records with their endpoint and region, the bounds and tenant limits, and
// the changes that leave a bucket provisioning or deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/storage/storage_fixture.h"

namespace quorvel::testsupport {
namespace {

using Json = nlohmann::json;

// Uses a stack with default settings and no pool until a test adds one.
class BucketsBlackbox : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stack_.ok()); }
  HttpResult call(const TenantAPIServer::Tenant& t, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return stack_.api.call(t, method, path, body);
  }
  // Creates a bucket expecting 202 and returns its id, or "" when the answer has none.
  std::string create(const TenantAPIServer::Tenant& t, const std::string& body) {
    HttpResult res = call(t, "POST", "/v1/buckets", body);
    EXPECT_EQ(res.status, 202) << res.body;
    return res.json().value("id", "");
  }
  StorageStack stack_;
};

TEST_F(BucketsBlackbox, WithoutAPoolEveryCreationAnswers503BeforeTheBodyIsRead) {
  auto t = stack_.api.createTenant("nopool");
  // Invalid JSON and a bad slug get the same 503 as a valid body, so the pool check comes before
  // parsing.
  for (const std::string body : {R"({"slug":"media"})", "{not json", R"({"slug":"Media"})"}) {
    HttpResult res = call(t, "POST", "/v1/buckets", body);
    EXPECT_EQ(res.status, 503) << body;
    EXPECT_EQ(res.errorText(), "no object storage pool provisioned yet") << body;
  }
  // Deleted and retired pools do not count.
  stack_.pool({.status = "deleted"});
  stack_.pool({.status = "retired"});
  // With only deleted and retired pools, creation is still refused.
  EXPECT_EQ(call(t, "POST", "/v1/buckets", R"({"slug":"media"})").status, 503);
}

TEST_F(BucketsBlackbox, CreatedBucketsAreListedAndReadWithTheirEndpointAndRegion) {
  // A provisioning pool is enough for creation; its id must be stored on the bucket.
  const std::string pool = stack_.pool({.status = "provisioning"});
  auto t = stack_.api.createTenant("shop");
  HttpResult res = call(t, "POST", "/v1/buckets", R"({"slug":"media"})");
  ASSERT_EQ(res.status, 202) << res.body;
  Json created = res.json();
  const std::string id = created["id"];
  // The keys in the order the wire gives them.
  const nlohmann::ordered_json expected = {{"id", id},
                                           {"slug", "media"},
                                           {"name", "shop-media"},
                                           {"status", "provisioning"},
                                           {"endpoint", "s3.storage.test"},
                                           {"region", "br-mg-1"},
                                           {"quota_bytes", nullptr},
                                           {"retention_days", nullptr}};
  // ordered_json keeps insertion order, so comparing the raw body checks both the values and the
  // order of keys. The name joins tenant and bucket slug: "shop" + "-" + "media" gives
  // "shop-media".
  EXPECT_EQ(res.body, expected.dump() + "\n");
  EXPECT_EQ(stack_.eventPayloads(t.id, "bucket_created"),
            (std::vector<Json>{Json{{"bucket_id", id}, {"name", "shop-media"}, {"slug", "media"}}}));
  EXPECT_EQ(stack_.api.scalar("SELECT pool_id FROM s3_buckets WHERE id = $1", {id}), pool);

  // A second bucket whose quota and retention are set.
  const std::string second = create(t, R"({"slug":"logs","quota_bytes":4096,"retention_days":7})");
  // The worker re-points a bucket: between pools it has none.
  stack_.sql->query("UPDATE s3_buckets SET pool_id = NULL, error = 'pool moved' WHERE id = $1", {id});

  HttpResult list = call(t, "GET", "/v1/buckets");
  ASSERT_EQ(list.status, 200) << list.body;
  Json rows = list.json();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], second);  // newest first
  // Values set at creation appear in the listing.
  EXPECT_EQ(rows[0]["quota_bytes"], 4096);
  EXPECT_EQ(rows[0]["retention_days"], 7);
  // The error key appears only when the bucket has one.
  EXPECT_FALSE(rows[0].contains("error"));
  // pool_id is listed even when null, whereas a null quota or retention is left out of the
  // listing, unlike the creation answer above.
  EXPECT_EQ(rows[1]["pool_id"], nullptr);
  EXPECT_FALSE(rows[1].contains("quota_bytes"));
  EXPECT_FALSE(rows[1].contains("retention_days"));
  EXPECT_EQ(rows[1]["error"], "pool moved");
  // nlohmann::json sorts keys on reading: the order is checked on the wire.
  const std::string wire = list.body;
  const std::vector<std::string> order = {"\"id\"", "\"tenant_id\"", "\"pool_id\"", "\"slug\"", "\"name\"",
                                          "\"status\"", "\"quota_bytes\"", "\"retention_days\"", "\"usage_bytes\"",
                                          "\"usage_objects\"", "\"created_at\"", "\"updated_at\"", "\"endpoint\"",
                                          "\"region\""};
  // Each search starts where the previous key was found, so the keys must appear in this sequence.
  std::size_t at = 0;
  for (const std::string& key : order) {
    std::size_t found = wire.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << wire;
    at = found;
  }

  HttpResult one = call(t, "GET", "/v1/buckets/" + second);
  ASSERT_EQ(one.status, 200) << one.body;
  // Reading one bucket gives the same record as its listing row.
  EXPECT_EQ(one.json(), rows[0]);

  auto other = stack_.api.createTenant("other");
  EXPECT_EQ(call(other, "GET", "/v1/buckets/" + second).errorText(), "bucket not found");
  // Another tenant sees neither the bucket nor any listing row.
  EXPECT_EQ(call(other, "GET", "/v1/buckets").json(), Json::array());
}

TEST_F(BucketsBlackbox, BoundsAndLimits) {
  // Every case below shares this one pool.
  stack_.pool({});
  struct Case {
    std::string limits;  // the tenant's
    std::string before;  // a bucket made first, "" for none
    std::string body;
    int status;
    std::string error;  // "" when accepted
  };
  // Both bounds are inclusive: 1 and the upper bound are accepted, while 0, -1 and the upper bound
  // plus one are refused.
  const std::string quotaText = "quota_bytes must be 1..1125899906842624 (null = no quota)";
  const std::string retentionText = "retention_days must be 1..36500 (null = never expire)";
  // 2048 << 20 = 2147483648 bytes, which is exactly the 2048 MiB allowed by the tenant limit in
  // these cases.
  const std::string mib2048 = std::to_string(2048LL << 20);
  // With a 2048 MiB limit filled by one bucket, a further quota of 1 byte is refused while a
  // bucket without a quota is accepted. Two 1024 MiB halves that exactly reach the limit are
  // accepted, and a quota larger than the limit is refused even with no other bucket.
  const std::vector<Case> cases = {
      {"{}", "", R"({"slug":"q","quota_bytes":1})", 202, ""},
      {"{}", "", R"({"slug":"q","quota_bytes":1125899906842624})", 202, ""},
      {"{}", "", R"({"slug":"q","quota_bytes":0})", 400, quotaText},
      {"{}", "", R"({"slug":"q","quota_bytes":-1})", 400, quotaText},
      {"{}", "", R"({"slug":"q","quota_bytes":1125899906842625})", 400, quotaText},
      {"{}", "", R"({"slug":"r","retention_days":36500})", 202, ""},
      {"{}", "", R"({"slug":"r","retention_days":0})", 400, retentionText},
      {"{}", "", R"({"slug":"r","retention_days":36501})", 400, retentionText},
      {"{}", "", R"({"slug":"Media"})", 400, "slug must be lowercase alphanumeric (dashes allowed)"},
      {"{}", "", R"({"slug":"media-"})", 400, "slug must be lowercase alphanumeric (dashes allowed)"},
      {"{}", "", R"({"slug":"media","colour":"red"})", 400, "invalid JSON body"},
      {R"({"max_buckets":1})", R"({"slug":"first"})", R"({"slug":"second"})", 429,
       "bucket quota exceeded (max_buckets=1)"},
      {R"({"max_storage_mib":2048})", R"({"slug":"big","quota_bytes":)" + mib2048 + "}",
       R"({"slug":"more","quota_bytes":1})", 429, "storage quota exceeded (max_storage_mib=2048)"},
      {R"({"max_storage_mib":2048})", R"({"slug":"big","quota_bytes":)" + mib2048 + "}", R"({"slug":"more"})", 202,
       ""},
      {R"({"max_storage_mib":2048})", R"({"slug":"half","quota_bytes":)" + std::to_string(1024LL << 20) + "}",
       R"({"slug":"rest","quota_bytes":)" + std::to_string(1024LL << 20) + "}", 202, ""},
      {R"({"max_storage_mib":2048})", "", R"({"slug":"huge","quota_bytes":1125899906842624})", 429,
       "storage quota exceeded (max_storage_mib=2048)"},
      {"{}", R"({"slug":"twice"})", R"({"slug":"twice"})", 409, "bucket slug already in use"},
  };
  // Numbers the tenants bounds-1, bounds-2 and so on, so each case starts with a fresh tenant and
  // no buckets.
  int n = 0;
  for (const Case& c : cases) {
    auto t = stack_.api.createTenant("bounds-" + std::to_string(++n), c.limits);
    // The earlier bucket is created through create, which expects 202.
    if (!c.before.empty()) create(t, c.before);
    HttpResult res = call(t, "POST", "/v1/buckets", c.body);
    EXPECT_EQ(res.status, c.status) << c.limits << " " << c.body << " " << res.body;
    // Accepted cases have no error text to check.
    if (!c.error.empty()) {
      EXPECT_EQ(res.errorText(), c.error) << c.body;
    }
  }

  // Bucket names are global in the pool: "a-b" + "c" and "a" + "b-c" clash.
  auto ab = stack_.api.createTenant("a-b");
  auto a = stack_.api.createTenant("a");
  create(ab, R"({"slug":"c"})");
  // "a-b" + "-" + "c" and "a" + "-" + "b-c" both give the name "a-b-c".
  HttpResult clash = call(a, "POST", "/v1/buckets", R"({"slug":"b-c"})");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.errorText(), "bucket slug already in use");
  // The refused creation wrote no row for tenant a.
  EXPECT_EQ(stack_.api.scalar("SELECT count(*) FROM s3_buckets WHERE tenant_id = $1", {a.id}), "0");
}

TEST_F(BucketsBlackbox, UpdatesLeaveTheBucketProvisioningAndDeletionIsFinal) {
  stack_.pool({});
  // The limit of 2 MiB is 2097152 bytes.
  auto t = stack_.api.createTenant("owner", R"({"max_storage_mib":2})");
  // This quota uses up the whole 2 MiB limit.
  const std::string id = create(t, R"({"slug":"media","quota_bytes":2097152,"retention_days":30})");
  // Puts the bucket into a failed state so the update can be seen to reset it.
  stack_.sql->query("UPDATE s3_buckets SET status = 'degraded', error = 'disk full' WHERE id = $1", {id});

  // Its own quota does not count against a new one.
  HttpResult patched = call(t, "PATCH", "/v1/buckets/" + id, "{}");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, "{\"status\":\"provisioning\"}\n");
  // After an empty update the quota is kept, the retention and the error are null, and the status
  // is back to provisioning.
  EXPECT_EQ(stack_.api.rows("SELECT status, quota_bytes::text, retention_days::text, error FROM s3_buckets"
                                " WHERE id = $1",
                                {id}),
            (std::vector<std::vector<std::string>>{{"provisioning", "2097152", "<null>", "<null>"}}));
  EXPECT_EQ(call(t, "PATCH", "/v1/buckets/" + id, R"({"quota_bytes":2097152,"retention_days":1})").status, 200);
  // Each update produces its own event carrying the resulting quota and retention.
  EXPECT_EQ(stack_.eventPayloads(t.id, "bucket_updated"),
            (std::vector<Json>{
                {{"bucket_id", id}, {"name", "owner-media"}, {"quota_bytes", 2097152}, {"retention_days", nullptr}},
                {{"bucket_id", id}, {"name", "owner-media"}, {"quota_bytes", 2097152}, {"retention_days", 1}}}));

  struct Refusal {
    std::string method, path, body;
    int status;
    std::string error;
  };
  auto other = stack_.api.createTenant("stranger");
  // 2097153 is one byte over 2097152, so this quota is refused; the slug can't be changed and
  // counts as an unknown field.
  const std::vector<Refusal> refusals = {
      {"PATCH", "/v1/buckets/" + id, R"({"quota_bytes":2097153})", 429, "storage quota exceeded (max_storage_mib=2)"},
      {"PATCH", "/v1/buckets/" + id, R"({"quota_bytes":0})", 400,
       "quota_bytes must be 1..1125899906842624 (null = no quota)"},
      {"PATCH", "/v1/buckets/" + id, R"({"retention_days":36501})", 400,
       "retention_days must be 1..36500 (null = never expire)"},
      {"PATCH", "/v1/buckets/" + id, R"({"slug":"renamed"})", 400, "invalid JSON body"},
      {"PATCH", "/v1/buckets/x", "{}", 400, "bad bucket id"},
      {"GET", "/v1/buckets/x", "", 400, "bad bucket id"},
      {"DELETE", "/v1/buckets/x", "", 400, "bad bucket id"},
  };
  for (const Refusal& c : refusals) {
    HttpResult res = call(t, c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body << " " << res.body;
    EXPECT_EQ(res.errorText(), c.error) << c.body;
  }
  // Another tenant gets 404 on every method, not 403.
  for (const std::string method : {"GET", "PATCH", "DELETE"}) {
    HttpResult res = call(other, method, "/v1/buckets/" + id, method == "PATCH" ? "{}" : "");
    EXPECT_EQ(res.status, 404) << method;
    EXPECT_EQ(res.errorText(), "bucket not found") << method;
  }

  // Deleting twice answers 200 both times.
  for (int round = 0; round < 2; ++round) {
    HttpResult gone = call(t, "DELETE", "/v1/buckets/" + id);
    EXPECT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body, "{\"status\":\"deleted\"}\n");
  }
  // Each deletion records its own event.
  EXPECT_EQ(stack_.eventPayloads(t.id, "bucket_deleted").size(), 2u);
  EXPECT_EQ(call(t, "GET", "/v1/buckets/" + id).errorText(), "bucket not found");
  EXPECT_EQ(call(t, "PATCH", "/v1/buckets/" + id, "{}").errorText(), "bucket not found");
  EXPECT_EQ(call(t, "GET", "/v1/buckets").json(), Json::array());

  // The slug is free again: a new bucket with a new id.
  const std::string again = create(t, R"({"slug":"media"})");
  // The slug can be reused after deletion, and the new bucket gets a different id.
  EXPECT_NE(again, id);
}

TEST(BucketsProductionBlackbox, TheEndpointCarriesItsScheme) {
  // Production settings, with the region overridden.
  StorageStack stack({{"QUORVEL_ENV", "prod"},
                      {"AGENT_INSTALL_TOKEN", "storage-install-token"},
                      {"QUORVEL_VM_NETWORK_POOL", "10.240.0.0/16"},
                      {"QUORVEL_VM_NODE_SUBNETS", R"({"test-node":"10.240.1.0/24"})"},
                      {"QUORVEL_REGISTRY_HMAC_KEY", "storage-registry-hmac-key"},
                      {"QUORVEL_S3_REGION", "eu-test-2"}});
  ASSERT_TRUE(stack.ok());
  stack.pool({});
  auto t = stack.api.createTenant("prodshop");
  HttpResult res = stack.api.call(t, "POST", "/v1/buckets", R"({"slug":"media"})");
  ASSERT_EQ(res.status, 202) << res.body;
  // In production the endpoint has the https scheme, and the region is the configured one.
  EXPECT_EQ(res.json()["endpoint"], "https://s3.storage.test");
  EXPECT_EQ(res.json()["region"], "eu-test-2");
  Json listed = stack.api.call(t, "GET", "/v1/buckets").json();
  ASSERT_EQ(listed.size(), 1u);
  // The listing uses the same endpoint as the creation answer.
  EXPECT_EQ(listed[0]["endpoint"], "https://s3.storage.test");
}

}  // namespace
}  // namespace quorvel::testsupport
