// Browser sessions and the tenant chains.
#include "internal/api/chains/sessions.h"

#include <cctype>
#include <ctime>

#include "internal/api/chains/rate_limit.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/auth/authenticator.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/http/static_file.h"
#include "internal/log/logger.h"
#include "internal/text/ascii.h"
#include "internal/text/utf8.h"

namespace quorvel::api::chains {

namespace {

const char* const kInsertTenantSession =
    "INSERT INTO user_sessions (id, kind, tenant_id, token_hash, expires_at, ip, user_agent) "
    "VALUES ($1, 'tenant', $2, $3, $4, $5, $6)";
const char* const kInsertOperatorSession =
    "INSERT INTO user_sessions (id, kind, operator_id, token_hash, expires_at, ip, user_agent) "
    "VALUES ($1, 'operator', $2, $3, $4, $5, $6)";
const char* const kSelectSessionTenant =
    "SELECT t.id, t.slug, t.name "
    "FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id "
    "WHERE us.kind = 'tenant' AND us.token_hash = $1 "
    "AND us.revoked_at IS NULL AND us.expires_at > now()";

constexpr std::size_t kMaxUserAgentBytes = 300;

std::string cookieTail(const std::string& env) {
  // Secure only in production: development consoles are served over plain
  // HTTP, where a Secure cookie would never come back.
  return env == "prod" ? "; HttpOnly; Secure; SameSite=Lax" : "; HttpOnly; SameSite=Lax";
}

// The first 300 bytes of the header, made storable as text: a character cut
// by the limit is dropped whole, and bytes that are not UTF-8 (and NUL, which
// text columns refuse) become "?" (one byte each, so the bound holds).
std::string storableUserAgent(std::string_view ua) {
  std::string out;
  std::size_t i = 0;
  while (i < ua.size()) {
    const text::Rune rune = text::decodeRune(ua, i);
    if (!rune.valid || rune.value == 0) {
      if (out.size() + 1 > kMaxUserAgentBytes) break;
      out.push_back('?');
      ++i;
      continue;
    }
    if (out.size() + rune.size > kMaxUserAgentBytes) break;
    out.append(ua.substr(i, rune.size));
    i += rune.size;
  }
  return out;
}

db::Params sessionParams(const NewSession& s, const std::string& ownerID) {
  return {s.id, ownerID, db::bytea(s.tokenHash), log::formatTimeUTC(s.expiresAt), s.ip, s.userAgent};
}

bool validCookieValue(std::string_view v) {
  for (char ch : v) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7f || b == '"' || b == ';' || b == '\\') return false;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// The host[:port] of an absolute URL, or "" when the text is not one.
std::string urlHost(std::string_view u) {
  // A URL never holds control characters; a value with one is not a URL.
  for (char c : u) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  auto colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(u[i], i == 0)) return "";
  }
  std::string_view rest = u.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return "";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    if (c == ' ') return "";
  }
  // A port, when written, is digits only.
  std::string_view hostPart = authority;
  std::size_t portStart = std::string_view::npos;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "";
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return "";
      portStart = close + 2;
    }
    hostPart = authority.substr(0, close + 1);
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    portStart = c + 1;
    hostPart = authority.substr(0, c);
  }
  if (portStart != std::string_view::npos) {
    for (char c : authority.substr(portStart)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return "";
    }
  }
  if (hostPart.empty()) return "";
  return std::string(authority);
}

}  // namespace

void setSessionCookie(http::Response& w, const std::string& env, const std::string& token,
                      std::chrono::system_clock::time_point expiresAt) {
  // Appended piece by piece: g++ 12 warns falsely on a chain of + that
  // starts from a short string.
  std::string cookie(kSessionCookie);
  cookie.append("=").append(token).append("; Path=/; Expires=").append(http::formatHTTPDate(expiresAt));
  cookie.append(cookieTail(env));
  w.headers.add("Set-Cookie", cookie);
}

void clearSessionCookie(http::Response& w, const std::string& env) {
  std::string cookie(kSessionCookie);
  cookie.append("=; Path=/; Max-Age=0").append(cookieTail(env));
  w.headers.add("Set-Cookie", cookie);
}

std::string sessionCookieValue(const http::Request& r) { return cookieValue(r, kSessionCookie); }

std::string cookieValue(const http::Request& r, std::string_view name) {
  for (const std::string& line : r.headers.values("Cookie")) {
    std::string_view rest(line);
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // A value with bytes no cookie may hold is not a cookie at all: skip
      // it, as browsers' and servers' cookie readers do, so a later cookie of
      // the name (or the bearer token) is used instead.
      if (!validCookieValue(value)) continue;
      return std::string(value);
    }
  }
  return "";
}

std::string presentedSessionToken(const http::Request& r) {
  std::string token = sessionCookieValue(r);
  return token.empty() ? auth::TokenFromHeader(r) : token;
}

bool isMutation(const http::Request& r) {
  return r.method == "PUT" || r.method == "POST" || r.method == "PATCH" || r.method == "DELETE";
}

bool validOrigin(const http::Request& r) {
  std::string origin = r.headers.get("Origin");
  if (origin.empty()) origin = r.headers.get("Referer");
  if (origin.empty()) return false;
  std::string host = urlHost(origin);
  return !host.empty() && text::equalFold(host, r.host);
}

NewSession draftSession(const http::Request& r, std::chrono::system_clock::duration ttl) {
  NewSession s;
  s.token = auth::randToken(32);
  s.tokenHash = auth::HashToken(s.token);
  s.id = auth::newUUID();
  s.expiresAt = std::chrono::system_clock::now() + ttl;
  s.ip = clientIP(r);
  s.userAgent = storableUserAgent(r.headers.get("User-Agent"));
  return s;
}

async::Task<void> insertTenantSession(ctx::Ctx c, db::Pool& pool, NewSession s, std::string tenantID) {
  const db::Params params = sessionParams(s, tenantID);
  co_await pool.exec(c, kInsertTenantSession, params);
}

async::Task<void> insertTenantSession(db::Tx& tx, NewSession s, std::string tenantID) {
  const db::Params params = sessionParams(s, tenantID);
  co_await tx.exec(kInsertTenantSession, params);
}

async::Task<void> insertOperatorSession(ctx::Ctx c, db::Pool& pool, NewSession s, std::string operatorID) {
  const db::Params params = sessionParams(s, operatorID);
  co_await pool.exec(c, kInsertOperatorSession, params);
}

async::Task<std::string> issueTenantSession(Server& s, Response& w, Request& r, std::string tenantID) {
  NewSession session = draftSession(r, kTenantSessionTTL);
  co_await insertTenantSession(r.ctx, s.pool(), session, tenantID);
  setSessionCookie(w, s.cfg().Env, session.token, session.expiresAt);
  co_return session.token;
}

async::Task<std::string> issueOperatorSession(Server& s, ctx::Ctx c, Request& r, std::string operatorID) {
  NewSession session = draftSession(r, kOperatorSessionTTL);
  co_await insertOperatorSession(c, s.pool(), session, operatorID);
  co_return session.token;
}

async::Task<std::optional<model::Tenant>> sessionTenant(Server& s, Request& r) {
  std::string token = presentedSessionToken(r);
  if (token.empty()) co_return std::nullopt;
  // Every request with an API key comes through here and finds no session:
  // an empty result, not a thrown NoRows, keeps that common path free of
  // exception unwinding (which serialises the I/O threads on the unwinder's
  // lock).
  const db::Params params{db::bytea(auth::HashToken(token))};
  db::Result row = co_await s.pool().exec(r.ctx, kSelectSessionTenant, params);
  if (row.empty()) co_return std::nullopt;
  co_return model::Tenant{row.str(0, 0), row.str(0, 1), row.str(0, 2), ""};
}

// Stored in the multiplexer for the server's life, so the coroutine may use
// its captures.
Handler sessionOrKeyMiddleware(Server& s, Handler next) {
  Handler byKey = tenantMiddleware(s, next);
  return [&s, next, byKey](Response& w, Request& r) -> async::Task<void> {
    std::optional<model::Tenant> t;
    try {
      t = co_await sessionTenant(s, r);
    } catch (const std::exception& e) {
      // A failed lookup is not "no session": falling through would answer
      // 401 and send a signed-in browser to the login page.
      co_return writeErrStatus(w, e);
    }
    if (!t) co_return co_await byKey(w, r);
    // Cookies ride along with cross-site form posts; a state change made
    // with a session must prove it comes from a page of this host.
    if (isMutation(r) && !validOrigin(r)) co_return writeErr(w, 403, "invalid origin");
    withTenant(r, std::move(*t));
    co_await next(w, r);
  };
}

Handler tenantMiddleware(Server& s, Handler next) {
  return [&s, next](Response& w, Request& r) -> async::Task<void> {
    model::Tenant t;
    try {
      t = co_await s.authenticator().Authenticate(r.ctx, auth::TokenFromHeader(r));
    } catch (const std::exception& e) {
      co_return writeErrStatus(w, e);
    }
    withTenant(r, std::move(t));
    co_await next(w, r);
  };
}

}  // namespace quorvel::api::chains
