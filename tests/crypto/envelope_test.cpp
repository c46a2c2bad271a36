/*
 * Checks the envelope that wraps stored secrets as quov1:, a key id, a colon and the unpadded
 * base64 of nonce, AES-GCM ciphertext and tag. The tests build envelopes from one or two 32-byte
 * master keys, wrap values and open them again, both through the envelope and through OpenSSL
 * directly. They also cover key ids, rotation to a new master key, refusal of tampered or
 * malformed texts, pass-through of unwrapped text, construction from mode settings, the failure
 * report for stored credentials, and use from many threads.
 */
#include "internal/crypto/envelope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "internal/crypto/base64.h"

namespace quorvel::crypto {
namespace {

const std::string kKeyA(32, 'A');
const std::string kKeyB = "0123456789abcdef0123456789ABCDEF";

ctx::Ctx bg() { return ctx::Context::background(); }

// Builds an environment-keyed envelope. A construction error is recorded as a test failure rather
// than thrown, so the caller still gets whatever pointer came back.
EnvelopePtr mustEnv(std::string_view master, std::string_view previous = "") {
  auto e = NewEnvEnvelope(master, previous);
  EXPECT_FALSE(e.err) << e.err.text();
  EXPECT_NE(e.value, nullptr);
  return e.value;
}

// Lowercase hex of the SHA-256 of the data; an environment key's id is expected to be the first 16
// characters. Each snprintf writes two digits and a terminator that the next call overwrites.
std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  char hex[2 * SHA256_DIGEST_LENGTH + 1];
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Opens nonce || ciphertext || tag independently of the code under test.
std::string openWithOpenSSL(const std::string& key, const std::string& sealed) {
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  // Sealed is 12 nonce bytes, then n ciphertext bytes, then a 16-byte tag, so n is the size less
  // 28.
  std::size_t n = sealed.size() - 12 - 16;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  // The nonce serves as the GCM IV at its default 12-byte length, and no associated data is fed
  // in. The tag must be set before the final call, which is where it is checked.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, k, s) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, s + 12,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(s + 12 + n)) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? plain : "<open failed>";
}

TEST(Envelope, WrappedTextFormat) {
  auto env = mustEnv(kKeyA);
  const std::regex shape("^quov1:[0-9a-f]{16}:[A-Za-z0-9+/]+$");
  const std::string keyID = sha256Hex(kKeyA).substr(0, 16);
  EXPECT_EQ(kekIDOf(kKeyA), keyID);

  struct Case {
    std::string plaintext;
    std::size_t wrappedLength;
  };
  // The lengths follow from the format. The prefix quov1:, 16 id characters and a colon make 23
  // characters. An empty value seals to 28 bytes, 38 characters unpadded, giving 61; 32 bytes seal
  // to 60, encoded in 80, giving 103. A length of 0 skips the check.
  for (const Case& tc : {Case{"", 61}, Case{std::string(32, '\x07'), 103}, Case{"p@ss:word\n\xff", 0}}) {
    auto w = env->WrapValue(bg(), tc.plaintext);
    ASSERT_FALSE(w.err) << w.err.text();
    const std::string& text = w.value;
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    if (tc.wrappedLength) {
      EXPECT_EQ(text.size(), tc.wrappedLength);
    }
    EXPECT_EQ(text.substr(6, 16), keyID);
    EXPECT_EQ(env->KEKOf(text), keyID);

    // nonce (12) || AES-GCM ciphertext || tag (16), unpadded base64.
    std::string sealed, err;
    ASSERT_TRUE(base64RawDecode(text.substr(23), sealed, err)) << err;
    EXPECT_EQ(sealed.size(), 28 + tc.plaintext.size());
    EXPECT_EQ(openWithOpenSSL(kKeyA, sealed), tc.plaintext);

    auto u = env->UnwrapValue(bg(), text);
    ASSERT_FALSE(u.err) << u.err.text();
    EXPECT_EQ(u.value, tc.plaintext);
  }

  // Fresh nonce each time: equal plaintexts never give equal texts.
  auto a = env->WrapValue(bg(), "same");
  auto b = env->WrapValue(bg(), "same");
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(env->KEKOf(a.value), env->KEKOf(b.value));
}

TEST(Envelope, MasterKeyRotation) {
  auto underA = mustEnv(kKeyA)->WrapValue(bg(), "db-password").value;

  auto rotated = mustEnv(kKeyB, kKeyA);
  auto u = rotated->UnwrapValue(bg(), underA);
  ASSERT_FALSE(u.err) << u.err.text();
  EXPECT_EQ(u.value, "db-password");
  // New wraps use the new key only.
  EXPECT_EQ(rotated->KEKOf(rotated->WrapValue(bg(), "x").value), kekIDOf(kKeyB));

  // Without A as a previous key, the id in the text matches no key. That is an unknown-key error,
  // not a corrupt one.
  u = mustEnv(kKeyB)->UnwrapValue(bg(), underA);
  EXPECT_EQ(u.err.kind(), ErrorKind::kUnknownKey);
  EXPECT_EQ(u.err.text(), "crypto: unknown key id");
  EXPECT_STREQ(errType(u.err), "unknown_kek");

  // A previous key equal to the master key changes nothing.
  auto same = mustEnv(kKeyA, kKeyA);
  EXPECT_EQ(same->UnwrapValue(bg(), underA).value, "db-password");
  EXPECT_EQ(same->KEKOf(same->WrapValue(bg(), "x").value), kekIDOf(kKeyA));
}

// One thread opens values in a row as a feed does, some of them again: a
// value under the previous key, a failed one, a known ciphertext under
// another key's name and a value of another provider in between must not
// leave the next open keyed, primed or answered wrongly.
TEST(Envelope, MixedKeysAndFailuresInOneRun) {
  auto underA = mustEnv(kKeyA)->WrapValue(bg(), "password-a").value;
  auto rotated = mustEnv(kKeyB, kKeyA);
  auto underB = rotated->WrapValue(bg(), "password-b").value;
  auto onlyA = mustEnv(kKeyA);
  std::string tampered = underB;
  // The second-to-last character is the one changed, because the last character of unpadded base64
  // can carry bits the decoder ignores, as the base64 tests show. Changing it might leave the
  // bytes as they were.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  // underB's ciphertext named as sealed under the previous key.
  const std::string idB = kekIDOf(kKeyB);
  std::string otherKey = underB;
  // The rotated envelope knows A as its previous key, so this text is opened with A. It must fail
  // even though its ciphertext is valid under B.
  otherKey.replace(otherKey.find(idB), idB.size(), kekIDOf(kKeyA));

  struct Step {
    const Envelope* env;
    std::string stored;
    std::string want;  // empty: fails
  };
  // Each failure is followed by an open of underB that must succeed, so state left behind by a
  // failed or previous-key open would show in the next step.
  const Step steps[] = {
      {rotated.get(), underB, "password-b"},    {rotated.get(), underA, "password-a"},
      {rotated.get(), tampered, ""},             {rotated.get(), underB, "password-b"},
      {rotated.get(), otherKey, ""},             {rotated.get(), underB, "password-b"},
      {onlyA.get(), underA, "password-a"},       {onlyA.get(), underB, ""},
      {rotated.get(), underA, "password-a"},     {rotated.get(), underB, "password-b"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto u = steps[i].env->UnwrapValue(bg(), steps[i].stored);
    if (steps[i].want.empty()) {
      EXPECT_TRUE(u.err) << "step " << i;
    } else {
      ASSERT_FALSE(u.err) << "step " << i << ": " << u.err.text();
      EXPECT_EQ(u.value, steps[i].want) << "step " << i;
    }
  }
}

TEST(Envelope, TamperedTextsAreCorrupt) {
  auto env = mustEnv(kKeyA);
  const std::string good = env->WrapValue(bg(), "cache-password").value;
  const std::string prefix = good.substr(0, 23);  // "quov1:<id>:"
  std::string sealed, err;
  ASSERT_TRUE(base64RawDecode(good.substr(23), sealed, err));
  // Decodes, flips the low bit of one sealed byte and re-encodes under the same prefix, so only
  // that byte differs.
  auto flipped = [&](std::size_t byte) {
    std::string s = sealed;
    s[byte] ^= 0x01;
    return prefix + base64RawEncode(s);
  };

  // Texts that decode but fail GCM share the authentication message. Twenty sealed bytes pass the
  // short-ciphertext check yet cannot hold a whole tag, and they still fail that way.
  struct Case {
    std::string name;
    std::string stored;
    std::string text;  // exact error text, when it is worth pinning
  };
  const std::string authFailed = "crypto: corrupt ciphertext: cipher: message authentication failed";
  // With the 14-byte value, bytes 0 to 11 are the nonce, 12 to 25 the ciphertext and the rest the
  // tag, so each flip lands in a different part.
  const Case cases[] = {
      {"bit flipped in nonce", flipped(0), authFailed},
      {"bit flipped in ciphertext", flipped(14), authFailed},
      {"bit flipped in tag", flipped(sealed.size() - 1), authFailed},
      {"padding added", good + "==", ""},
      {"one padding character", good + "=", ""},
      {"bare tag", "quov1:", "crypto: corrupt ciphertext"},
      {"no second colon", "quov1:abc", "crypto: corrupt ciphertext"},
      {"empty key id", "quov1::x", "crypto: corrupt ciphertext"},
      {"empty ciphertext", prefix, "crypto: corrupt ciphertext"},
      {"not base64", prefix + "AAAA!AAA", "crypto: corrupt ciphertext: illegal base64 data at input byte 4"},
      {"shorter than a nonce", prefix + base64RawEncode("short"), "crypto: corrupt ciphertext: short ciphertext"},
      {"nonce without tag", prefix + base64RawEncode(sealed.substr(0, 20)), authFailed},
      {"truncated", good.substr(0, good.size() - 4), ""},
  };
  for (const auto& tc : cases) {
    auto u = env->UnwrapValue(bg(), tc.stored);
    EXPECT_EQ(u.err.kind(), ErrorKind::kCorrupt) << tc.name << ": " << u.err.text();
    EXPECT_STREQ(errType(u.err), "corrupt") << tc.name;
    // Every case, pinned or not, must begin with this prefix, so cases whose detail is left open
    // are still checked for their class.
    EXPECT_EQ(u.err.text().rfind("crypto: corrupt ciphertext", 0), 0u) << tc.name;
    if (!tc.text.empty()) {
      EXPECT_EQ(u.err.text(), tc.text) << tc.name;
    }
    EXPECT_TRUE(u.value.empty()) << tc.name;
  }
}

TEST(Envelope, PlainTextPassesThrough) {
  auto env = mustEnv(kKeyA);
  // Only text beginning exactly with lowercase quov1: is treated as wrapped. A different case, a
  // leading space or another version comes back unchanged and with no key id.
  for (std::string plain : {"", "hunter2", "quov1", "QUOV1:abc:def", " quov1:abc:def", "quov2:abc:def"}) {
    auto u = env->UnwrapValue(bg(), plain);
    EXPECT_FALSE(u.err) << plain;
    EXPECT_EQ(u.value, plain);
    EXPECT_EQ(env->KEKOf(plain), "") << plain;
  }
  // KEKOf only reads well-formed wrapped text, and never asks the provider.
  EXPECT_EQ(env->KEKOf("quov1:abc:"), "");
  EXPECT_EQ(env->KEKOf("quov1:projects/p/cryptoKeys/k:Zm9v:bar"), "projects/p/cryptoKeys/k");
}

TEST(Envelope, ConstructionFromSettings) {
  struct Case {
    std::string name;
    std::string mode, master, previous, kmsKey;
    std::string err;  // "" = success
    bool envelope;
  };
  // Env or empty mode without a master key gives neither an envelope nor an error, even when a
  // previous key is set. Gcp mode needs a key name but no master key, and the name may not hold a
  // colon, since a colon ends the key id in wrapped text.
  const Case cases[] = {
      {"no master key", "env", "", "", "", "", false},
      {"empty mode, no master key", "", "", kKeyA, "", "", false},
      {"env mode", "env", kKeyA, "", "", "", true},
      {"empty mode", "", kKeyA, kKeyB, "", "", true},
      {"unknown mode", "foo", kKeyA, "", "", R"(crypto: unknown kms mode "foo")", false},
      {"unknown mode quoted", "ENV\n", "", "", "", R"(crypto: unknown kms mode "ENV\n")", false},
      {"short master key", "env", std::string(16, 'k'), "", "", "crypto: master key must be 32 bytes, got 16", false},
      {"long master key", "", std::string(33, 'k'), "", "", "crypto: master key must be 32 bytes, got 33", false},
      {"short previous key", "env", kKeyA, std::string(31, 'p'), "",
       "crypto: previous master key must be 32 bytes, got 31", false},
      {"gcp without key name", "gcp", kKeyA, "", "", "crypto: kms key name required", false},
      {"gcp key name with a colon", "gcp", "", "", "projects/p:k", "crypto: kms key name must not contain a colon",
       false},
      {"gcp needs no master key", "gcp", "", "", "projects/p/cryptoKeys/k", "", true},
  };
  for (const auto& tc : cases) {
    auto e = NewEnvelopeFromMode(tc.mode, tc.master, tc.previous, "", "", tc.kmsKey);
    EXPECT_EQ(e.err.text(), tc.err) << tc.name;
    EXPECT_EQ(e.value != nullptr, tc.envelope) << tc.name;
  }
}

TEST(Envelope, ReadSideOfStoredCredentials) {
  auto env = mustEnv(kKeyA);
  const std::string wrapped = env->WrapValue(bg(), "s3").value;

  // Without an envelope, even wrapped text comes back as stored.
  auto r = unwrapStored(nullptr, bg(), wrapped);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, wrapped);

  r = unwrapStored(env.get(), bg(), "legacy-plain");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "legacy-plain");

  r = unwrapStored(env.get(), bg(), wrapped);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, "s3");

  // The report carries the class of the failure, never its text.
  r = unwrapStored(mustEnv(kKeyB).get(), bg(), wrapped);
  ASSERT_TRUE(r.err);
  // The payload holds the table, the row id and the class from errType, with its keys in sorted
  // order.
  EXPECT_EQ(unwrapFailedPayload("caches", "r-1", r.err).dump(),
            R"({"err":"unknown_kek","id":"r-1","table":"caches"})");
  r = unwrapStored(env.get(), bg(), "quov1:abc");
  EXPECT_EQ(unwrapFailedPayload("s3_keys", "r-2", r.err).dump(), R"({"err":"corrupt","id":"r-2","table":"s3_keys"})");
  EXPECT_STREQ(errType(Error::other("boom")), "error");
}

TEST(Envelope, ConcurrentUse) {
  auto env = mustEnv(kKeyA);
  std::vector<std::thread> threads;
  std::vector<std::set<std::string>> seen(8);
  // Failures are counted in an atomic and checked after the join, instead of being asserted inside
  // the threads.
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto w = env->WrapValue(bg(), "same");
        auto u = env->UnwrapValue(bg(), w.value);
        if (w.err || u.err || u.value != "same") ++bad;
        seen[t].insert(w.value);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(bad.load(), 0);
  // All 1,600 texts differ, so no nonce was repeated within a thread or across threads.
  EXPECT_EQ(all.size(), 8u * 200u);
}

}  // namespace
}  // namespace quorvel::crypto
