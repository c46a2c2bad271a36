// Publishing and listing signed component releases against a real database.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/noc/releases/release_fixture.h"

namespace quorvel::api::noc::releases {
namespace {

using ReleasesTest = ReleaseFixture;

TEST_F(ReleasesTest, PublishWithRequiredKeysOnly) {
  const std::string id = publish("gateway", "1.2.3");
  // Column 6 is the boolean expression created_by IS NULL, read with boolean().
  db::Result row = sql(
      "SELECT os, arch, channel, signature, sha256, schema_compatibility, created_by IS NULL FROM releases "
      "WHERE id = $1",
      {id});
  ASSERT_EQ(row.rows(), 1);
  EXPECT_EQ(row.str(0, 0), "linux");
  EXPECT_EQ(row.str(0, 1), "amd64");
  EXPECT_EQ(row.str(0, 2), "stable");
  // releaseBody() with its defaults rebuilds the same canonical text, and Ed25519 signing is
  // deterministic, so this equals the stored signature.
  EXPECT_EQ(row.str(0, 3), key_.signHex(canonicalOf(releaseBody())));
  EXPECT_TRUE(row.boolean(0, 6)) << "a service token publishes with no operator";

  db::Result audit = sql("SELECT actor_id, target_kind, target_id, detail::text FROM audit_log WHERE action = $1",
                         {"noc.release.publish"});
  ASSERT_EQ(audit.rows(), 1);
  EXPECT_EQ(audit.str(0, 0), tokenID_);
  EXPECT_EQ(audit.str(0, 2), id);
  // Compared as parsed JSON, so key order and spacing in the stored detail do not matter.
  EXPECT_EQ(json::parse(audit.str(0, 3)),
            (json{{"component", "gateway"}, {"version", "1.2.3"}, {"channel", "stable"}}))
      << audit.str(0, 3);

  // The same component, version, os and arch on the other channel is the
  // same release; another arch is another.
  Answer again = post("/v1/noc/releases", releaseBody("gateway", "1.2.3", {{"channel", "candidate"}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "release already published");
  // A different arch changes the signed text, so releaseBody signs anew and this publish gets 201.
  publish("gateway", "1.2.3", {{"arch", "arm64"}});
  // Two rows: the first publish and the arm64 one; the refused duplicate wrote none.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'noc.release.publish'").i64(0, 0), 2);
}

TEST_F(ReleasesTest, NormalisedDigestAndCapitalSignature) {
  // Sent in capitals with a trailing space, signed over the lower-case form.
  json b = releaseBody("panel", "2.0.0");
  // The signature was made over 64 lower-case 'a's; for this to pass, the server has to trim and
  // lower-case the digest before building the text it verifies.
  b["sha256"] = std::string(64, 'A') + " ";
  std::string sig = b["signature"];
  // Upper-casing the hex leaves the same signature bytes; the row is expected to keep it
  // lower-case.
  for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  b["signature"] = sig;
  Answer a = post("/v1/noc/releases", b);
  ASSERT_EQ(a.status, 201) << a.body;
  db::Result row = sql("SELECT sha256, signature FROM releases WHERE id = $1", {a.body["id"].get<std::string>()});
  EXPECT_EQ(row.str(0, 0), std::string(64, 'a'));
  EXPECT_EQ(row.str(0, 1), text::asciiLower(sig));
}

TEST_F(ReleasesTest, PublishRefusalsInStepOrder) {
  // A valid signature, but over the digest as sent in capitals; the server verifies against the
  // lower-cased digest, so this one mismatches.
  const std::string signedUpper = key_.signHex(
      "release-manifest/v1\ngateway\n1.2.3\nlinux\namd64\n" + std::string(64, 'A') + "\n1024\nhttps://x/y\n1\n1\n\n");
  // The cases follow the server's checks in order: body decoding, component, channel, version,
  // digest, bytes, URI scheme, protocol range, presence of key id and signature, line breaks in
  // signed order, then the key, the signature encoding and the match. A case with two faults
  // expects the earlier check's error; for example, channel beta with a blank version names the
  // channel.
  struct Case {
    const char* name;
    json extra;        // applied before signing
    json afterSigning;  // applied after
    std::string error;
  } cases[] = {
      {"unknown key", {}, {{"extra", 1}}, "invalid JSON body"},
      {"component in capitals", {{"component", "Gateway"}}, {}, "unknown component"},
      {"channel beta, version blank too", {{"channel", "beta"}, {"version", " "}}, {}, "channel must be stable|candidate"},
      {"version of spaces", {{"version", "   "}}, {}, "version required (max 64 chars)"},
      {"version of 65 bytes", {{"version", std::string(65, '1')}}, {}, "version required (max 64 chars)"},
      {"digest of 63", {{"sha256", std::string(63, 'a')}}, {}, "sha256 must be 64 hex chars"},
      {"digest not hex", {{"sha256", std::string(63, 'a') + "g"}}, {}, "sha256 must be 64 hex chars"},
      {"bytes 0", {{"bytes", 0}}, {}, "bytes must be 1..2GiB"},
      {"bytes 2GiB+1", {{"bytes", 2147483649LL}}, {}, "bytes must be 1..2GiB"},
      {"scheme in capitals", {{"artifact_uri", "HTTPS://x/y"}}, {}, "artifact_uri must be https"},
      {"plain http, line break in version", {{"artifact_uri", "http://x"}, {"version", "1\n2"}}, {},
       "artifact_uri must be https"},
      {"plain http", {{"artifact_uri", "http://x/y"}}, {}, "artifact_uri must be https"},
      {"protocol min 0", {{"protocol_min", 0}}, {}, "invalid protocol range"},
      {"protocol max below min", {{"protocol_min", 2}}, {}, "invalid protocol range"},
      {"blank key id", {{"signing_key_id", " "}}, {},
       "signature and signing_key_id required (SHA256 alone does not authenticate the publisher)"},
      {"blank signature", {}, {{"signature", "  "}},
       "signature and signing_key_id required (SHA256 alone does not authenticate the publisher)"},
      // A line break would move the lines of the signed text: the first
      // field in signed order that holds one is named.
      {"note with line feeds", {{"schema_compatibility", "1\n1\nnote"}}, {},
       "schema_compatibility must not contain line breaks"},
      {"version ending in a carriage return", {{"version", "1.2.3\r"}}, {}, "version must not contain line breaks"},
      {"os with a line feed", {{"os", "linux\n"}}, {}, "os must not contain line breaks"},
      {"arch with CR LF, note with CR", {{"arch", "amd\r\n64"}, {"schema_compatibility", "\r"}}, {},
       "arch must not contain line breaks"},
      {"line break and bad signature", {{"os", "linux\r"}}, {{"signature", "zz"}}, "os must not contain line breaks"},
      {"31-byte key", {}, {{"signing_public_key", std::string(62, 'a')}},
       "release signature invalid: bad signing public key"},
      {"signature with a trailing space", {}, {{"signature", key_.signHex(canonicalOf(releaseBody())) + " "}},
       "release signature invalid: bad signature encoding"},
      {"signed over the upper-case digest", {}, {{"signature", signedUpper}},
       "release signature invalid: signature mismatch"},
  };
  for (const Case& c : cases) {
    // Each body starts from valid, correctly signed defaults, so only the case's own fault can
    // trip.
    json b = releaseBody("gateway", "1.2.3", c.extra);
    // These keys are overwritten without re-signing.
    for (auto& [k, v] : c.afterSigning.items()) b[k] = v;
    Answer a = post("/v1/noc/releases", b);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  // No refusal leaves a release or an audit row.
  EXPECT_EQ(sql("SELECT count(*) FROM releases").i64(0, 0), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log").i64(0, 0), 0);
}

// A line break inside a signed field moves the lines of the signed text, so
// that another release's signature could cover it.
TEST_F(ReleasesTest, OneSignatureDoesNotPublishAnotherRelease) {
  // The signed twin: the same canonical text as the release below, whose
  // URI carries the lines that the twin's note holds.
  json twin = releaseBody("gateway", "1.2.3", {{"schema_compatibility", "1\n1\nnote"}});
  json replay =
      releaseBody("gateway", "1.2.3", {{"artifact_uri", "https://x/y\n1\n1"}, {"schema_compatibility", "note"}});
  ASSERT_EQ(canonicalOf(twin), canonicalOf(replay));
  replay["signature"] = twin["signature"];
  Answer a = post("/v1/noc/releases", replay);
  EXPECT_EQ(a.status, 400);
  // artifact_uri is the first field in signed order that holds a break, so it is the one named;
  // the replay's note holds none.
  EXPECT_EQ(a.error(), "artifact_uri must not contain line breaks");
  EXPECT_EQ(sql("SELECT count(*) FROM releases").i64(0, 0), 0);
}

TEST_F(ReleasesTest, EdgesThatPass) {
  // 64 characters is the longest version accepted; a version of 65 is refused.
  publish("gateway", std::string(64, '9'));
  publish("gateway", " 1.0.0");  // kept with its space, in the row and the signed text
  // 2147483648 is exactly 2 GiB, the inclusive upper bound. A URI of only the scheme passes the
  // https check with nothing after it.
  publish("noc", "1.0.0", {{"bytes", 2147483648LL}, {"artifact_uri", "https://"}});
  EXPECT_EQ(sql("SELECT count(*) FROM releases WHERE version = ' 1.0.0'").i64(0, 0), 1);

  // A protocol bound beyond its column is a database failure, not a refusal.
  Answer big = post("/v1/noc/releases", releaseBody("panel", "1.0.0", {{"protocol_max", 4294967296LL}}));
  EXPECT_EQ(big.status, 500);
}

TEST_F(ReleasesTest, ListFiltersNewestFirstWithoutSignatures) {
  publish("gateway", "1.0.0");
  publish("gateway", "1.1.0", {{"channel", "candidate"}});
  publish("panel", "1.1.0", {{"channel", "candidate"}});

  // Newest first: panel, published last, leads.
  Answer all = call("GET", "/v1/noc/releases");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.body.size(), 3u);
  EXPECT_EQ(all.body[0]["component"], "panel");
  EXPECT_FALSE(all.body[0].contains("signature"));
  EXPECT_EQ(all.body[0]["bytes"], 1024);
  EXPECT_EQ(all.body[0]["protocol_max"], 1);

  // An empty version parameter filters nothing; component and channel together leave one release.
  Answer gatewayCandidates = call("GET", "/v1/noc/releases?component=gateway&channel=candidate&version=");
  ASSERT_EQ(gatewayCandidates.body.size(), 1u);
  EXPECT_EQ(gatewayCandidates.body[0]["version"], "1.1.0");
  // The public listener serves the same list. A component with no releases gives an empty array,
  // not null.
  Answer none = call("GET", "/v1/noc/releases?component=noc", "", "public");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, json::array());
}

}  // namespace
}  // namespace quorvel::api::noc::releases
