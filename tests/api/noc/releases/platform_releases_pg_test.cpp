// Platform releases and datacenter release policies against a real database.
#include <gtest/gtest.h>

#include <string>

#include "internal/json/json.h"
#include "tests/api/noc/releases/release_fixture.h"

namespace quorvel::api::noc::releases {
namespace {

using PlatformReleasesTest = ReleaseFixture;

TEST_F(PlatformReleasesTest, PublishRefusalsInStepOrder) {
  // publish gives the id of a component release with that component and version; gw matches the
  // platform version used below and other does not.
  const std::string gw = publish("gateway", "1.4.0"), other = publish("panel", "1.3.9");
  const json ids = json::array({gw});
  // Cases are ordered by the step that refuses them: version format, channel, presence of
  // release_ids, signature, id format, version match, then existence. "two parts" fails on version
  // despite valid ids, and "odd channel" has no ids yet reports the channel. A blank signature
  // counts as none unless allow_unsigned is set. A version mismatch is reported even when another
  // id is unknown, and two copies of gw count as not found.
  struct Case {
    const char* name;
    json body;
    int status;
    const char* error;
  } cases[] = {
      {"two parts", {{"platform_version", "1.0"}, {"release_ids", ids}}, 400, "platform_version must be semver X.Y.Z"},
      {"letter first", {{"platform_version", "v1.0.0"}}, 400, "platform_version must be semver X.Y.Z"},
      {"odd channel", {{"platform_version", "1.4.0"}, {"channel", "nightly"}}, 400,
       "channel must be candidate|beta|stable|hotfix"},
      {"no ids", {{"platform_version", "1.4.0"}, {"signature", "s"}}, 400,
       "release_ids must link at least one component release"},
      {"unsigned", {{"platform_version", "1.4.0"}, {"release_ids", ids}, {"signature", "  "}}, 400,
       "signature required (unsigned bundles need allow_unsigned)"},
      {"bad id", {{"platform_version", "1.4.0"}, {"release_ids", json::array({gw, "x"})}, {"allow_unsigned", true}}, 400,
       "bad release id"},
      {"other version, unknown id too",
       {{"platform_version", "1.4.0"}, {"release_ids", json::array({other, auth::newUUID()})}, {"allow_unsigned", true}}, 400,
       "all linked releases must have version == platform_version (unified release)"},
      {"unknown id", {{"platform_version", "1.4.0"}, {"release_ids", json::array({gw, auth::newUUID()})}, {"signature", "s"}}, 404,
       "one or more component releases not found"},
      {"same id twice", {{"platform_version", "1.4.0"}, {"release_ids", json::array({gw, gw})}, {"signature", "s"}}, 404,
       "one or more component releases not found"},
  };
  for (const Case& c : cases) {
    Answer a = post("/v1/noc/platform-releases", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  // None of the refusals stored a platform release.
  EXPECT_EQ(sql("SELECT count(*) FROM platform_releases").i64(0, 0), 0);
}

TEST_F(PlatformReleasesTest, PublishGetAndList) {
  // Prerelease and build suffixes are accepted in both component and platform versions.
  const std::string panel = publish("panel", "1.0.0-rc.1+build.7"), agent = publish("node-agent", "1.0.0-rc.1+build.7");
  Answer a = post("/v1/noc/platform-releases", {{"platform_version", "1.0.0-rc.1+build.7"},
                                                {"release_ids", json::array({panel, agent})},
                                                {"signature", "ABCdef "},
                                                {"manifest", {{"notes", "first"}}},
                                                {"git_commit", "c0ffee"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body["components"], 2);
  Answer again = post("/v1/noc/platform-releases",
                      {{"platform_version", "1.0.0-rc.1+build.7"}, {"release_ids", json::array({panel})}, {"allow_unsigned", true}});
  // A second publish of an existing version is refused whatever its links, and none of its links
  // are written.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "platform release already published");
  EXPECT_EQ(sql("SELECT count(*) FROM platform_release_components").i64(0, 0), 2) << "no links of the refused one";

  Answer got = call("GET", "/v1/noc/platform-releases/1.0.0-rc.1+build.7");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body["channel"], "candidate");
  // The signature is lowercased but not trimmed, and this non-blank signature gives signed true.
  EXPECT_EQ(got.body["signature"], "abcdef ");
  EXPECT_EQ(got.body["signed"], true);
  EXPECT_EQ(got.body["git_commit"], "c0ffee");
  // The manifest comes back base64-encoded over the database's text form of the JSON, with a space
  // after the colon, not the compact form sent.
  EXPECT_EQ(got.body["manifest"], quorvel::json::base64Text(R"({"notes": "first"})"));
  ASSERT_EQ(got.body["components"].size(), 2u);
  // node-agent comes first though it was linked after panel; each entry carries the release id and
  // its sha256, here 64 'a' characters.
  EXPECT_EQ(got.body["components"][0]["component"], "node-agent");
  EXPECT_EQ(got.body["components"][1]["id"], panel);
  EXPECT_EQ(got.body["components"][1]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(call("GET", "/v1/noc/platform-releases/1.0.0").error(), "platform release not found");

  // Unsigned, without manifest: stored as JSON null, shown as its text.
  const std::string gw = publish("gateway", "01.2.3");
  // A leading zero in a version part still passes the semver check.
  ASSERT_EQ(post("/v1/noc/platform-releases",
                 {{"platform_version", "01.2.3"}, {"release_ids", json::array({gw})}, {"allow_unsigned", true}, {"channel", "stable"}})
                .status,
            201);
  // The public listener serves the same read.
  Answer bare = call("GET", "/v1/noc/platform-releases/01.2.3", "", "public");
  EXPECT_EQ(bare.body["manifest"], "bnVsbA==");
  EXPECT_EQ(bare.body["signed"], false);
  // An unsigned release reads back with an empty signature and signed false.
  EXPECT_EQ(bare.body["signature"], "");

  Answer list = call("GET", "/v1/noc/platform-releases");
  ASSERT_EQ(list.body.size(), 2u);
  // 01.2.3, published later, is listed first, and list entries give a component count rather than
  // the components themselves.
  EXPECT_EQ(list.body[0]["platform_version"], "01.2.3");
  EXPECT_EQ(list.body[0]["components"], 1);
  EXPECT_EQ(list.body[1]["components"], 2);
  EXPECT_EQ(list.body[1]["signed"], true);
  // Only the two successful publishes are audited; the 409 is not.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'noc.platform-release.publish'").i64(0, 0), 2);
}

TEST_F(PlatformReleasesTest, PolicyAndEffectiveVersion) {
  const std::string path = std::string("/v1/noc/datacenters/") + kDefaultDC + "/release-policy";
  // Publishes a gateway release and an unsigned platform release at the same version on the given
  // channel; a failed ASSERT inside only returns from the lambda, not the test.
  auto platform = [&](const std::string& version, const std::string& channel) {
    const std::string id = publish("gateway", version);
    Answer a = post("/v1/noc/platform-releases",
                    {{"platform_version", version}, {"release_ids", json::array({id})}, {"allow_unsigned", true}, {"channel", channel}});
    ASSERT_EQ(a.status, 201) << a.body;
  };
  // With no policy written and nothing published, the read shows channel stable, no desired
  // version, unpinned, and no effective version.
  EXPECT_EQ(call("GET", path).body, (json{{"datacenter", kDefaultDC},
                                          {"channel", "stable"},
                                          {"desired_platform_version", ""},
                                          {"pinned", false},
                                          {"effective_platform_version", ""}}));
  platform("1.0.0", "stable");
  platform("1.1.0", "stable");
  platform("2.0.0", "candidate");
  // The effective version follows the stable channel: 1.1.0 is the newer of the two stable
  // releases, and the candidate 2.0.0 is passed over.
  EXPECT_EQ(call("GET", path).body["effective_platform_version"], "1.1.0");

  // desired_platform_version need not name a published release, so 9.9.9 becomes effective at
  // once; the PUT answer echoes only datacenter and channel.
  Answer set = call("PUT", path, R"({"desired_platform_version":"9.9.9"})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body, (json{{"datacenter", kDefaultDC}, {"channel", "stable"}}));
  EXPECT_EQ(call("GET", path).body["effective_platform_version"], "9.9.9");

  // The PUT replaces the whole policy. The desired version was not sent this time, so it goes back
  // to empty, and the effective version falls back to the candidate channel's 2.0.0.
  Answer candidate = call("PUT", path, R"({"channel":"candidate","pinned":true})");
  EXPECT_EQ(candidate.status, 200);
  Answer read = call("GET", path, "", "public");
  EXPECT_EQ(read.body["pinned"], true);
  EXPECT_EQ(read.body["desired_platform_version"], "");
  EXPECT_EQ(read.body["effective_platform_version"], "2.0.0");
  // Only the two successful PUTs are audited; the detail holds the stored values, including the
  // cleared desired version.
  db::Result audit = sql("SELECT detail::text FROM audit_log WHERE action = 'noc.release-policy.set' ORDER BY at");
  ASSERT_EQ(audit.rows(), 2);
  EXPECT_EQ(json::parse(audit.str(1, 0)), (json{{"channel", "candidate"}, {"desired", ""}, {"pinned", true}}));

  // A non-UUID id gives 400, an unknown channel or a two-part desired version is refused by
  // format, and a fresh well-formed id with no datacenter gives 404.
  struct Case {
    std::string path, body;
    int status;
    const char* error;
  } cases[] = {
      {"/v1/noc/datacenters/x/release-policy", "{}", 400, "bad datacenter id"},
      {path, R"({"channel":"beta2"})", 400, "channel must be candidate|beta|stable|hotfix"},
      {path, R"({"desired_platform_version":"1.0"})", 400, "desired_platform_version must be semver"},
      {"/v1/noc/datacenters/" + auth::newUUID() + "/release-policy", "{}", 404, "datacenter not found"},
  };
  for (const Case& c : cases) {
    Answer a = call("PUT", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quorvel::api::noc::releases
