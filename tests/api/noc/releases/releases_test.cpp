// The release manifest text and its signature check, and the reading of
// stored rollout documents, without a database.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/noc/releases/releases.h"
#include "internal/api/noc/releases/rollout_helpers.h"
#include "internal/text/ascii.h"
#include "tests/support/ed25519.h"

namespace quorvel::api::noc::releases {
namespace {

const std::string kSha(64, 'a');

ReleaseManifest minimal() {
  return {"gateway", "1.2.3", "linux", "amd64", kSha, 1024, "https://x/y", 1, 1, ""};
}

TEST(ReleaseCanonical, ElevenLinesEachEndedByALineFeed) {
  EXPECT_EQ(releaseCanonical(minimal()),
            "release-manifest/v1\ngateway\n1.2.3\nlinux\namd64\n" + kSha + "\n1024\nhttps://x/y\n1\n1\n\n");
  ReleaseManifest m = minimal();
  m.version = " 2.0.0";
  m.bytes = 2147483648;
  m.protocolMax = 3;
  m.schemaCompatibility = "needs schema 7";
  EXPECT_EQ(releaseCanonical(m), "release-manifest/v1\ngateway\n 2.0.0\nlinux\namd64\n" + kSha +
                                     "\n2147483648\nhttps://x/y\n1\n3\nneeds schema 7\n");
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(VerifyReleaseSignature, CausesInTheirOrder) {
  testsupport::Ed25519Key key, other;
  const std::string text = releaseCanonical(minimal());
  const std::string pub = key.publicHex(), sig = key.signHex(text);
  struct {
    const char* name;
    std::string pub, sig;
    std::optional<std::string> cause;
  } cases[] = {
      {"good", pub, sig, std::nullopt},
      {"both in capitals", upper(pub), upper(sig), std::nullopt},
      {"31-byte key", pub.substr(2), sig, "bad signing public key"},
      {"33-byte key", pub + "00", sig, "bad signing public key"},
      {"key not hex, signature bad too", "zz" + pub.substr(2), "x", "bad signing public key"},
      {"signature with a trailing space", pub, sig + " ", "bad signature encoding"},
      {"63-byte signature", pub, sig.substr(2), "bad signature encoding"},
      {"another key", other.publicHex(), sig, "signature mismatch"},
      {"signed over other text", pub, key.signHex(text + "x"), "signature mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyReleaseSignature(c.pub, c.sig, text), c.cause) << c.name;
}

// Keys and signatures that verify under a plain Ed25519 verifier without
// anyone holding a private key.
TEST(VerifyReleaseSignature, NoKeyOfSmallOrderAndNoCommitmentOfSmallOrder) {
  const std::string text = releaseCanonical(minimal());
  const std::optional<std::string> badKey = "bad signing public key";
  const std::string identity = "01" + std::string(62, '0');
  // The identity key, with the identity as R and a zero S, verifies every
  // manifest for a plain verifier.
  EXPECT_EQ(verifyReleaseSignature(identity, identity + std::string(64, '0'), text), badKey);
  // The other points of order dividing 8, and two other spellings of the
  // identity; each is refused before its signature is read.
  for (const std::string& weak : {"ec" + std::string(60, 'f') + "7f", std::string(64, '0'), std::string(62, '0') + "80",
                                 std::string("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
                                 std::string("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
                                 std::string("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
                                 std::string("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
                                 "ee" + std::string(60, 'f') + "7f", identity.substr(0, 62) + "80"}) {
    EXPECT_EQ(verifyReleaseSignature(weak, weak + std::string(64, '0'), text), badKey) << weak;
    EXPECT_EQ(verifyReleaseSignature(weak, "x", text), badKey) << weak;
  }
  // A proper key (RFC 8032's first test key) and a signature whose R is the
  // identity, S = k·a mod L over this manifest: the equation holds.
  EXPECT_EQ(verifyReleaseSignature("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                                   "0100000000000000000000000000000000000000000000000000000000000000"
                                   "4ad5ebd8171f79a67f0938966684b39cc7a5e667efeee156124417e1bab03a08",
                                   text),
            std::optional<std::string>("signature mismatch"));
}

TEST(RolloutDocuments, MissingOrBrokenPartsReadAsEmpty) {
  for (const char* stored : {"", "not json", "[]", "{}", R"({"pending":null,"done":[1],"batches":"2"})"}) {
    const rolloutProgressT p = rolloutProgress(stored);
    EXPECT_TRUE(p.targets.empty() && p.done.empty() && p.failed.empty() && p.pending.empty()) << stored;
    EXPECT_EQ(p.batches, 0) << stored;
  }
  rolloutProgressT p;
  p.targets = {"a", "b"};
  p.pending = {"b"};
  p.batches = 1;
  EXPECT_EQ(progressDocument(p), R"({"targets":["a","b"],"done":[],"failed":[],"pending":["b"],"batches":1})");
  const rolloutProgressT back = rolloutProgress(progressDocument(p));
  EXPECT_EQ(back.targets, p.targets);
  EXPECT_EQ(back.pending, p.pending);
  EXPECT_EQ(back.batches, 1);
  EXPECT_EQ(rolloutStrategy(R"({"batch_size":2,"canary_count":"x"})").batchSize, 2);
}

}  // namespace
}  // namespace quorvel::api::noc::releases
