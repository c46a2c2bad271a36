/*
 * Tests the "gcp" mode of the envelope against a fake HTTP KMS that each test starts locally.
 * Wrapping posts the base64 of the secret to the key's ":encrypt" URL and stores "quov1:", the key
 * name, a colon and the returned ciphertext. Unwrapping reads the key name back, refuses any name
 * other than the configured one, and posts the stored ciphertext to ":decrypt". The tests also pin
 * the Authorization header, the error texts, and which failures read as "corrupt".
 */
#include <gtest/gtest.h>

#include "internal/crypto/base64.h"
#include "internal/crypto/envelope.h"
#include "tests/support/fake_http_server.h"

namespace quorvel::crypto {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;

// A full resource name with slashes: it is both the key id inside the stored text and part of the
// request path.
const std::string kKeyName = "projects/p/locations/global/keyRings/r/cryptoKeys/creds";

ctx::Ctx bg() { return ctx::Context::background(); }

// A KMS whose ciphertext is "kms:" + the base64 it was given (a colon
// inside the ciphertext must survive the wrapped text), and which answers
// decrypt by giving that base64 back.
FakeAnswer fakeKMS(const ReceivedRequest& r) {
  // Every request body is parsed as JSON; a target ending in ":encrypt" picks the encrypt answer,
  // and anything else is answered as a decrypt.
  auto body = nlohmann::json::parse(r.body);
  if (r.target.ends_with(":encrypt")) {
    return FakeAnswer::of(200, nlohmann::json{{"name", "k"}, {"ciphertext", "kms:" + body["plaintext"].get<std::string>()}}.dump());
  }
  std::string ct = body["ciphertext"];
  // substr(4) drops the "kms:" prefix, so the ciphertext "kms:ZGI=" decrypts to "ZGI=".
  return FakeAnswer::of(200, nlohmann::json{{"plaintext", ct.substr(4)}}.dump());
}

EnvelopePtr kmsEnvelope(const std::string& base, const std::string& token) {
  // The test only reports a construction error and does not stop; the envelope returned is used as
  // it is.
  auto e = NewEnvelopeFromMode("gcp", "", "", base, token, kKeyName);
  EXPECT_FALSE(e.err) << e.err.text();
  return e.value;
}

TEST(KMSProvider, WrapAndUnwrapAreEncryptAndDecryptCalls) {
  FakeHttpServer kms(fakeKMS);
  // Trailing slashes on the base collapse to the one separator.
  auto env = kmsEnvelope(kms.base() + "/v1//", "t0ken");

  // The explicit length of 7 keeps the embedded NUL, so the round trip checks binary bytes and not
  // just a C string.
  auto w = env->WrapValue(bg(), std::string("db\0pass", 7));
  ASSERT_FALSE(w.err) << w.err.text();
  const std::string plainB64 = base64Encode(std::string("db\0pass", 7));
  // The ciphertext keeps its own colon after the key name, so KEKOf below must find the key id
  // even with a colon after it.
  EXPECT_EQ(w.value, "quov1:" + kKeyName + ":kms:" + plainB64);
  EXPECT_EQ(env->KEKOf(w.value), kKeyName);

  auto u = env->UnwrapValue(bg(), w.value);
  ASSERT_FALSE(u.err) << u.err.text();
  EXPECT_EQ(u.value, std::string("db\0pass", 7));

  auto got = kms.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  // A base of "/v1//" produced "/v1/" before the key name: trailing slashes are collapsed.
  EXPECT_EQ(got[0].target, "/v1/" + kKeyName + ":encrypt");
  EXPECT_EQ(nlohmann::json::parse(got[0].body), (nlohmann::json{{"plaintext", plainB64}}));
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/v1/" + kKeyName + ":decrypt");
  EXPECT_EQ(nlohmann::json::parse(got[1].body), (nlohmann::json{{"ciphertext", "kms:" + plainB64}}));
  for (const auto& r : got) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer t0ken");
  }
}

TEST(KMSProvider, EmptyTokenSendsNoCredentials) {
  FakeHttpServer kms(fakeKMS);
  auto env = kmsEnvelope(kms.base(), "");
  auto w = env->WrapValue(bg(), "x");
  ASSERT_FALSE(w.err) << w.err.text();
  ASSERT_FALSE(env->UnwrapValue(bg(), w.value).err);
  auto got = kms.requests();
  ASSERT_EQ(got.size(), 2u);
  // An empty token leaves the Authorization header out entirely; it is not sent empty.
  for (const auto& r : got) EXPECT_FALSE(r.hasHeader("Authorization"));
}

TEST(KMSProvider, ForeignKeyIdFailsWithoutACall) {
  FakeHttpServer kms(fakeKMS);
  auto env = kmsEnvelope(kms.base(), "t");
  // These are another key of the same ring, an unrelated id, and the configured name with one
  // extra character. The last one means a prefix match is not enough.
  for (const std::string& stored : std::vector<std::string>{"quov1:projects/p/locations/global/keyRings/r/cryptoKeys/other:abc",
                             "quov1:0123456789abcdef:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                             "quov1:" + kKeyName + "x:abc"}) {
    auto u = env->UnwrapValue(bg(), stored);
    EXPECT_EQ(u.err.text(), "crypto: unknown key id") << stored;
    EXPECT_STREQ(errType(u.err), "unknown_kek");
  }
  // Each refusal happened before any HTTP request was made.
  EXPECT_TRUE(kms.requests().empty());
}

TEST(KMSProvider, FailedCalls) {
  // It is 300 'e' and then 'Z', so a quote cut at 300 bytes shows only 'e' and no 'Z'.
  const std::string longBody = std::string(300, 'e') + std::string(700, 'Z');
  FakeHttpServer kms([&](const ReceivedRequest& r) {
    // Each test points its envelope at a base path, and the fake picks its failure from that path
    // segment.
    if (r.target.find("/status/") != std::string::npos) return FakeAnswer::of(403, longBody, "text/plain");
    if (r.target.find("/notjson/") != std::string::npos) return FakeAnswer::of(200, "<html>", "text/html");
    if (r.target.find("/badb64/") != std::string::npos) return FakeAnswer::of(200, R"({"plaintext":"@@@"})");
    return FakeAnswer::of(200, "{}");  // no ciphertext, no plaintext
  });

  // Error status: the body is quoted only up to 300 bytes; decrypt failures
  // of every kind read as corrupt.
  {
    std::string base = kms.base() + "/status";
    auto env = kmsEnvelope(base, "t");
    auto w = env->WrapValue(bg(), "x");
    std::string url = base + "/" + kKeyName + ":encrypt";
    // An encrypt failure reads "kms <url>: status <code>: " followed by at most the first 300
    // bytes of the body, and has type "error".
    EXPECT_EQ(w.err.text(), "kms " + url + ": status 403: " + std::string(300, 'e'));
    EXPECT_STREQ(errType(w.err), "error");

    auto u = env->UnwrapValue(bg(), "quov1:" + kKeyName + ":c");
    url = base + "/" + kKeyName + ":decrypt";
    // The same failure on decrypt is wrapped in "crypto: corrupt ciphertext: " and has type
    // "corrupt".
    EXPECT_EQ(u.err.text(), "crypto: corrupt ciphertext: kms " + url + ": status 403: " + std::string(300, 'e'));
    EXPECT_STREQ(errType(u.err), "corrupt");
  }
  for (std::string path : {"/notjson", "/badb64"}) {
    // A non-JSON answer and a plaintext that is not valid base64 both read as corrupt and yield an
    // empty value.
    auto u = kmsEnvelope(kms.base() + path, "t")->UnwrapValue(bg(), "quov1:" + kKeyName + ":c");
    EXPECT_STREQ(errType(u.err), "corrupt") << path << ": " << u.err.text();
    EXPECT_TRUE(u.value.empty());
  }
  // An encrypt answer without a ciphertext stores a text that reads as corrupt.
  auto env = kmsEnvelope(kms.base() + "/empty", "t");
  // The "{}" answer has no ciphertext, yet wrapping succeeds and stores an empty ciphertext after
  // the key name.
  auto w = env->WrapValue(bg(), "x");
  ASSERT_FALSE(w.err) << w.err.text();
  EXPECT_EQ(w.value, "quov1:" + kKeyName + ":");
  // An empty stored ciphertext fails without any KMS detail in the text.
  EXPECT_EQ(env->UnwrapValue(bg(), w.value).err.text(), "crypto: corrupt ciphertext");

  // Transport failure: nothing listens any more.
  std::string deadBase;
  {
    // The server is destroyed when this scope ends, so nothing listens at the saved base.
    FakeHttpServer gone(fakeKMS);
    deadBase = gone.base();
  }
  env = kmsEnvelope(deadBase, "t");
  std::string url = deadBase + "/" + kKeyName + ":encrypt";
  w = env->WrapValue(bg(), "x");
  // rfind with position 0 is a prefix test. The transport error starts with "kms <url>: Post
  // \"<url>\": ", and the rest of the text is left unchecked.
  EXPECT_EQ(w.err.text().rfind("kms " + url + ": Post \"" + url + "\": ", 0), 0u) << w.err.text();
  auto u = env->UnwrapValue(bg(), "quov1:" + kKeyName + ":c");
  EXPECT_STREQ(errType(u.err), "corrupt") << u.err.text();
}

}  // namespace
}  // namespace quorvel::crypto
