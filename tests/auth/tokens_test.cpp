// Credential digests, generation, bearer extraction and password hashing.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/auth/password.h"
#include "internal/auth/tokens.h"
#include "internal/text/ascii.h"

namespace quorvel::auth {
namespace {

TEST(HashToken, IsTheRawSHA256OfTheBytesAsPresented) {
  // HashToken returns raw digest bytes, and they are hex-encoded here only so they can be compared
  // with the expected text.
  EXPECT_EQ(text::hexEncode(HashToken("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No normalisation: case and white space make other digests.
  EXPECT_NE(HashToken("abc"), HashToken("ABC"));
  EXPECT_NE(HashToken("abc"), HashToken("abc "));
  // Even an empty input yields a full 32-byte digest.
  EXPECT_EQ(HashToken("").size(), 32u);
}

TEST(Generation, APIKeyCarriesTheTenantIdAndFreshRandomHex) {
  const std::string id = "0b7c6a1e-5d2f-4c3b-9a8e-7f6d5c4b3a21";
  // 107 bytes is 6 for the prefix, 36 for the tenant id, 1 for the underscore and 64 for the hex
  // digits.
  std::string key = GenerateAPIKey(id);
  EXPECT_EQ(key.size(), 107u);
  EXPECT_EQ(key.substr(0, 6), "quorv_");
  EXPECT_EQ(key.substr(6, 36), id);
  EXPECT_TRUE(std::regex_match(key, std::regex("^quorv_" + id + "_[0-9a-f]{64}$"))) << key;
  // A second key for the same tenant differs, so the hex part is random and not derived from the
  // id.
  EXPECT_NE(GenerateAPIKey(id), key);
}

TEST(Generation, NodeTokensAndUUIDs) {
  std::set<std::string> seen;
  // Over 50 rounds, each node token must be distinct. Each UUID must have the version-4 layout,
  // with the variant digit 8, 9, a or b.
  for (int i = 0; i < 50; ++i) {
    std::string t = GenerateNodeToken();
    EXPECT_TRUE(std::regex_match(t, std::regex("^[0-9a-f]{64}$"))) << t;
    seen.insert(t);
    std::string u = newUUID();
    EXPECT_TRUE(std::regex_match(u, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << u;
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RandToken, HexOfTheGivenLength) {
  // randToken(n) yields 2n hex digits, so 4 bytes give 8 characters. Two calls must differ.
  EXPECT_TRUE(std::regex_match(randToken(4), std::regex("^[0-9a-f]{8}$")));
  EXPECT_NE(randToken(4), randToken(4));
}

TEST(EqualSecret, MatchesOnlyTheWholeConfiguredSecret) {
  struct Case {
    std::string presented, expected;
    bool want;
  } cases[] = {
      {"s3cret", "s3cret", true},
      {"s3cres", "s3cret", false},
      {"S3cret", "s3cret", false},
      {"s3cre", "s3cret", false},
      {"s3cret ", "s3cret", false},
      {std::string("s3\0ret", 6), "s3cret", false},
      {"", "s3cret", false},
      {"", "", false},  // nothing configured: nothing matches
      {"anything", "", false},
  };
  // The same-length case with an embedded NUL must fail, so the comparison covers every byte
  // instead of stopping at the NUL.
  for (const auto& c : cases) EXPECT_EQ(equalSecret(c.presented, c.expected), c.want) << c.presented;
}

// Only the exact word "Bearer" followed by white space is accepted. Any other case, any other
// scheme or a missing separator gives an empty token. Both ends are trimmed, but inner spaces are
// kept.
TEST(TokenFromHeader, AcceptsOnlyTheExactSchemeWord) {
  struct Case {
    const char* header;  // nullptr: no Authorization header
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Bearer      ", ""},
      {"bearer abc", ""},
      {"BEARER abc", ""},
      {"Basic abc", ""},
      {"Bearerabc", ""},
      {"Bearer abc", "abc"},
      {"Bearer   abc  ", "abc"},
      {"Bearer \tabc\n", "abc"},
      {"Bearer a b", "a b"},
      {"Bearer \u00a0abc\u3000", "abc"},  // Unicode white space is trimmed too
  };
  for (const auto& c : cases) {
    http::Request r;
    if (c.header) r.headers.add("Authorization", c.header);
    EXPECT_EQ(TokenFromHeader(r), c.want) << (c.header ? c.header : "(none)");
  }
  // With two Authorization headers, only the first is read.
  http::Request two;
  two.headers.add("Authorization", "Bearer first");
  two.headers.add("Authorization", "Bearer second");
  EXPECT_EQ(TokenFromHeader(two), "first");
}

// Hashes carry the "2b" marker and cost 10 and are 60 characters long. A near-miss or empty
// password is refused.
TEST(Password, BcryptCost10RoundTrip) {
  std::string h = HashPassword("hunter2hunter2");
  EXPECT_EQ(h.substr(0, 7), "$2b$10$");
  EXPECT_EQ(h.size(), 60u);
  EXPECT_TRUE(CheckPassword(h, "hunter2hunter2"));
  EXPECT_FALSE(CheckPassword(h, "hunter2hunter3"));
  EXPECT_FALSE(CheckPassword(h, ""));
  EXPECT_NE(HashPassword("hunter2hunter2"), h);  // fresh salt each time
}

TEST(Password, UnreadableHashesNeverMatch) {
  // A hash that is empty, malformed, truncated or not bcrypt makes CheckPassword return false for
  // any password, including an empty one.
  for (const char* hash : {"", "*0", "plain-text", "$2b$10$short", "$6$salt$abc", "ab"}) {
    EXPECT_FALSE(CheckPassword(hash, "hunter2hunter2")) << hash;
    EXPECT_FALSE(CheckPassword(hash, "")) << hash;
  }
}

TEST(Password, EveryByteCountsBeyondBcryptsLimit) {
  // bcrypt alone reads 72 bytes and stops at NUL; passwords that differ only
  // after that point, or after a NUL, must still be told apart.
  struct Case {
    std::string stored, other;
  } cases[] = {
      {std::string(72, 'a') + "X", std::string(72, 'a') + "Y"},
      {std::string(128, 'a'), std::string(127, 'a') + "b"},
      {std::string(80, 'a'), std::string(72, 'a')},
      {std::string("abcd\0efgh", 9), std::string("abcd\0wxyz", 9)},
      {std::string("abcd\0efgh", 9), "abcd"},
  };
  // The third case checks an 80-byte password against its own 72-byte prefix. The last two check
  // differences after a NUL, including a password that ends at the NUL.
  for (const auto& c : cases) {
    std::string h = HashPassword(c.stored);
    EXPECT_TRUE(CheckPassword(h, c.stored)) << c.stored.size();
    EXPECT_FALSE(CheckPassword(h, c.other)) << c.stored.size();
  }
  // Exactly 72 bytes is plain bcrypt: any standard bcrypt checker agrees.
  std::string p72(72, 'z');
  EXPECT_TRUE(CheckPassword(HashPassword(p72), p72));
}

TEST(Password, DummyHashIsARealCost10Hash) {
  const std::string& h = dummyPasswordHash();
  EXPECT_EQ(h.substr(0, 7), "$2b$10$");
  // Each call returns the same object, so there is one shared hash rather than a fresh one per
  // call.
  EXPECT_EQ(&h, &dummyPasswordHash());
  EXPECT_FALSE(CheckPassword(h, "hunter2hunter2"));
}

}  // namespace
}  // namespace quorvel::auth
