#pragma once
// Browser sessions of tenants and operators: one row of user_sessions per
// session (found by the digest of its token) and one cookie for both kinds;
// and the tenant chains, which accept a session or an API key.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/server.h"
#include "internal/model/identity.h"

namespace quorvel::db {
class Tx;
}

namespace quorvel::api::chains {

// ---- chains ----
// Each returns a handler that runs next only for an admitted caller and
// leaves what it learned on the request (request_context.h). The returned
// handler refers to the Server and must not outlive it.

// Tenant: a live tenant session (cookie, else bearer; mutations need a
// matching Origin), else an API key.
Handler sessionOrKeyMiddleware(Server& s, Handler next);
// Tenant by API key only.
Handler tenantMiddleware(Server& s, Handler next);

// ---- sessions ----

// The one cookie of both kinds of session: a browser signed in to the tenant
// console and then to the operator console on the same host keeps only the
// later one, and each chain accepts only its own kind.
inline constexpr const char* kSessionCookie = "quorvel_session";
inline constexpr std::chrono::hours kTenantSessionTTL{12};
inline constexpr std::chrono::hours kOperatorSessionTTL{8};

// "Set-Cookie" with the token: Path=/, Expires, HttpOnly, SameSite=Lax, and
// Secure exactly when env is "prod".
void setSessionCookie(http::Response& w, const std::string& env, const std::string& token,
                      std::chrono::system_clock::time_point expiresAt);
// The deleting "Set-Cookie": empty value, Path=/, Max-Age=0, HttpOnly,
// SameSite=Lax, Secure exactly when env is "prod".
void clearSessionCookie(http::Response& w, const std::string& env);

// The value of the first "quorvel_session" cookie, or "".
std::string sessionCookieValue(const http::Request& r);
// The value of the first cookie of that name that holds a valid cookie
// value, or "".
std::string cookieValue(const http::Request& r, std::string_view name);
// The presented session token: a non-empty cookie wins, else the bearer token.
std::string presentedSessionToken(const http::Request& r);

// True for exactly "PUT", "POST", "PATCH" and "DELETE".
bool isMutation(const http::Request& r);
// True when "Origin" (or, when that is absent or empty, "Referer") is an
// absolute URL whose host[:port] equals the request's Host, ignoring case.
bool validOrigin(const http::Request& r);

// A session about to be stored. Only the digest of the token reaches the
// database; the token goes to the client.
struct NewSession {
  std::string id;         // random UUID of the row
  std::string token;      // 64 hexadecimal characters
  std::string tokenHash;  // SHA-256 of token
  std::chrono::system_clock::time_point expiresAt;
  std::string ip;         // host part of the peer address
  std::string userAgent;  // at most 300 bytes, valid UTF-8
};
NewSession draftSession(const http::Request& r, std::chrono::system_clock::duration ttl);

// Stores the session row through the pool or inside the caller's transaction.
async::Task<void> insertTenantSession(ctx::Ctx c, db::Pool& pool, NewSession s, std::string tenantID);
async::Task<void> insertTenantSession(db::Tx& tx, NewSession s, std::string tenantID);
async::Task<void> insertOperatorSession(ctx::Ctx c, db::Pool& pool, NewSession s, std::string operatorID);

// Inserts a 12-hour tenant session, then sets the cookie; returns the token.
// Throws (no cookie written) when the insert fails.
async::Task<std::string> issueTenantSession(Server& s, Response& w, Request& r, std::string tenantID);
// Inserts an 8-hour operator session and returns its token; the caller sets
// the cookie. Throws when the insert fails.
async::Task<std::string> issueOperatorSession(Server& s, ctx::Ctx c, Request& r, std::string operatorID);
// The tenant of the live tenant session named by the request (cookie, else
// bearer), without limits; nullopt when there is none. A database failure is
// thrown, not taken for "no session".
async::Task<std::optional<model::Tenant>> sessionTenant(Server& s, Request& r);

}  // namespace quorvel::api::chains
