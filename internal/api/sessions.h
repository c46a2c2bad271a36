#pragma once
// Browser sessions of tenants and operators: one row of user_sessions per
// session (found by the digest of its token) and one cookie for both kinds.
// Server::issueTenantSession, issueOperatorSession and sessionTenant are
// declared with the Server; the parts below need no Server.
#include <chrono>
#include <string>
#include <string_view>

#include "internal/db/db.h"
#include "internal/http/message.h"

namespace quorvel::api {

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
void insertTenantSession(const ctx::Ctx& c, db::Pool& pool, const NewSession& s, const std::string& tenantID);
void insertTenantSession(db::Tx& tx, const NewSession& s, const std::string& tenantID);
void insertOperatorSession(const ctx::Ctx& c, db::Pool& pool, const NewSession& s, const std::string& operatorID);

}  // namespace quorvel::api
