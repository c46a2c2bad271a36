// The session cookie, the origin check and the parts of a new session that
// need no database.
#include <gtest/gtest.h>

#include <regex>

#include "internal/api/chains/sessions.h"
#include "internal/http/message.h"
#include "internal/auth/tokens.h"

namespace quorvel::api::chains {
namespace {

using namespace std::chrono_literals;

// Secure is added only when env is exactly "prod"; every other value, including "PROD" and
// "production", leaves it out.
TEST(SessionCookie, AttributesAndSecureOnlyInProd) {
  auto expires = std::chrono::system_clock::from_time_t(1765724549);  // Sun, 14 Dec 2025 15:02:29 GMT
  struct Case {
    const char* env;
    bool secure;
  } cases[] = {{"prod", true}, {"dev", false}, {"PROD", false}, {"", false}, {"production", false}};
  for (const auto& c : cases) {
    http::Response w;
    // The expiry time is written as the cookie's Expires attribute in HTTP date form.
    setSessionCookie(w, c.env, "tok123", expires);
    std::string want = "quorvel_session=tok123; Path=/; Expires=Sun, 14 Dec 2025 15:02:29 GMT; HttpOnly; ";
    want += c.secure ? "Secure; SameSite=Lax" : "SameSite=Lax";
    EXPECT_EQ(w.headers.get("Set-Cookie"), want) << c.env;

    http::Response cleared;
    // Clearing sends an empty value with Max-Age=0 instead of Expires, with the same Path,
    // HttpOnly, Secure and SameSite attributes as when it was set.
    clearSessionCookie(cleared, c.env);
    std::string wantClear = "quorvel_session=; Path=/; Max-Age=0; HttpOnly; ";
    wantClear += c.secure ? "Secure; SameSite=Lax" : "SameSite=Lax";
    EXPECT_EQ(cleared.headers.get("Set-Cookie"), wantClear) << c.env;
    // With no Domain attribute the cookie stays host-only.
    EXPECT_EQ(cleared.headers.get("Set-Cookie").find("Domain"), std::string::npos);
  }
}

// The token is the first non-empty, well-formed quorvel_session cookie across all Cookie headers,
// else the Bearer token, else an empty string.
TEST(SessionCookie, PresentedTokenPrefersANonEmptyCookie) {
  struct Case {
    std::vector<std::string> cookies;
    const char* authorization;
    const char* want;
  } cases[] = {
      {{}, nullptr, ""},
      {{}, "Bearer abc", "abc"},
      {{"quorvel_session=c1"}, "Bearer abc", "c1"},
      {{"other=x; quorvel_session=c1; quorvel_session=c2"}, nullptr, "c1"},
      {{"a=1", "quorvel_session=c3"}, nullptr, "c3"},
      {{"quorvel_session="}, "Bearer abc", "abc"},
      {{"quorvel_session=\"q\""}, nullptr, "q"},
      {{"xquorvel_session=nope"}, "Bearer abc", "abc"},
      // A value no cookie may hold is skipped, not taken as the session.
      {{"quorvel_session=a\\b"}, "Bearer abc", "abc"},
      {{"quorvel_session=\xc3\xa9; quorvel_session=c4"}, nullptr, "c4"},
      {{"quorvel_session=\"a\"b\""}, "Bearer abc", "abc"},
  };
  for (const auto& c : cases) {
    http::Request r;
    // add, not set, so several Cookie header lines can coexist, as in the {"a=1",
    // "quorvel_session=c3"} case.
    for (const auto& line : c.cookies) r.headers.add("Cookie", line);
    if (c.authorization) r.headers.add("Authorization", c.authorization);
    // For example, "other=x; quorvel_session=c1; quorvel_session=c2" gives c1: the first match
    // wins, while a name like "xquorvel_session" does not match at all.
    EXPECT_EQ(presentedSessionToken(r), c.want);
  }
}

// Origin, when present and non-empty, decides alone; an empty or missing Origin falls back to
// Referer; with neither, the request is refused.
TEST(Origin, MustNameTheAddressedHost) {
  struct Case {
    const char* host;
    const char* origin;   // nullptr: header absent
    const char* referer;  // nullptr: header absent
    bool want;
  } cases[] = {
      {"console.example.com", nullptr, nullptr, false},
      {"console.example.com", "https://console.example.com", nullptr, true},
      {"console.example.com", "https://CONSOLE.Example.com", nullptr, true},
      {"console.example.com:8080", "http://console.example.com:8080", nullptr, true},
      {"console.example.com:8080", "http://console.example.com", nullptr, false},
      {"console.example.com", "http://console.example.com:8080", nullptr, false},
      {"console.example.com", "https://evil.example.com", nullptr, false},
      {"console.example.com", "null", nullptr, false},
      {"console.example.com", "console.example.com", nullptr, false},
      {"console.example.com", "https://console.example.com.evil.com", nullptr, false},
      {"console.example.com", "https://user@console.example.com", nullptr, true},
      {"console.example.com", "", "https://console.example.com/panel/apps?x=1", true},
      {"console.example.com", nullptr, "https://evil.example.com/console.example.com", false},
      {"console.example.com", "https://evil.example.com", "https://console.example.com/", false},
      {"[::1]:8080", "http://[::1]:8080", nullptr, true},
      {"console.example.com:x", "http://console.example.com:x", nullptr, false},
      // Control characters anywhere make the value no URL at all.
      {"console.example.com", nullptr, "https://console.example.com/a\tb", false},
      {"console.example.com", "https://console.example.com\x7f", nullptr, false},
  };
  // The host in the URL must equal r.host, ignoring case, and the port must match exactly, so a
  // port on only one side fails; user info before '@' is ignored.
  for (const auto& c : cases) {
    http::Request r;
    r.host = c.host;
    if (c.origin) r.headers.add("Origin", c.origin);
    if (c.referer) r.headers.add("Referer", c.referer);
    EXPECT_EQ(validOrigin(r), c.want) << c.host << " origin=" << (c.origin ? c.origin : "-")
                                      << " referer=" << (c.referer ? c.referer : "-");
  }
}

// The method names are matched case-sensitively, so "post" and "Delete" are not mutations.
TEST(Origin, MutationsAreTheFourWritingMethodsExactly) {
  for (const char* m : {"PUT", "POST", "PATCH", "DELETE"}) {
    http::Request r;
    r.method = m;
    EXPECT_TRUE(isMutation(r)) << m;
  }
  for (const char* m : {"GET", "HEAD", "OPTIONS", "post", "Delete", ""}) {
    http::Request r;
    r.method = m;
    EXPECT_FALSE(isMutation(r)) << m;
  }
}

// The token is 64 hex characters, only its HashToken digest is kept beside it, the ip is the host
// part of remoteAddr, and the user agent is cut to 300 bytes.
TEST(DraftSession, StoresOnlyTheDigestAndAStorableUserAgent) {
  http::Request r;
  r.remoteAddr = "192.0.2.7:51234";
  r.headers.add("User-Agent", std::string(1000, 'u'));
  // now() is read inside draftSession, so the expiry is bounded by readings taken before and after
  // the call; the bounds expect a 12-hour tenant TTL.
  auto before = std::chrono::system_clock::now();
  NewSession s = draftSession(r, kTenantSessionTTL);
  EXPECT_TRUE(std::regex_match(s.token, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(s.tokenHash, auth::HashToken(s.token));
  EXPECT_EQ(s.ip, "192.0.2.7");
  EXPECT_EQ(s.userAgent, std::string(300, 'u'));
  EXPECT_GE(s.expiresAt, before + 12h);
  EXPECT_LE(s.expiresAt, std::chrono::system_clock::now() + 12h);

  struct Case {
    std::string remote, ip;
  } addrs[] = {{"[2001:db8::1]:443", "2001:db8::1"}, {"10.1.2.3", "10.1.2.3"}, {"@", "@"}};
  for (const auto& c : addrs) {
    http::Request q;
    q.remoteAddr = c.remote;
    EXPECT_EQ(draftSession(q, kOperatorSessionTTL).ip, c.ip);
  }

  // A cut inside a multi-byte character drops the character; bytes that are
  // not UTF-8 are replaced, so the row can be stored as text.
  http::Request cut;
  // 299 bytes plus a two-byte character make 301; the 300-byte cut falls inside the character, so
  // it is dropped and 299 bytes remain.
  cut.headers.add("User-Agent", std::string(299, 'a') + "\xc3\xa9" + "tail");
  EXPECT_EQ(draftSession(cut, kTenantSessionTTL).userAgent, std::string(299, 'a'));
  http::Request bad;
  bad.headers.add("User-Agent", "Mozilla\xff\xfe/5.0");
  EXPECT_EQ(draftSession(bad, kTenantSessionTTL).userAgent, "Mozilla?" "?/5.0");
  http::Request nul;
  // The length argument keeps the embedded NUL in the string, which is then replaced by '?'.
  nul.headers.add("User-Agent", std::string("Agent\0/1", 8));
  EXPECT_EQ(draftSession(nul, kTenantSessionTTL).userAgent, "Agent?/1");
}

}  // namespace
}  // namespace quorvel::api::chains
