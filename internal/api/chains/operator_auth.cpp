// Who is calling an operator route: a human operator's session cookie or an
// operator service token, and whether that caller's role reaches the route.
#include "internal/api/chains/operator_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

#include "internal/api/chains/sessions.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"

namespace quorvel::api::chains {

int roleRank(std::string_view role) {
  if (role == "observer") return 1;
  if (role == "infra") return 2;
  if (role == "releases") return 3;
  if (role == "admin") return 4;
  return 0;
}

namespace {

// The 6-digit HOTP value (RFC 4226) of one counter; nullopt when OpenSSL
// cannot compute the MAC, which must count as a mismatch, never as a value
// read from an unfilled buffer.
std::optional<std::array<char, 6>> hotpDigits(std::string_view secret, std::uint64_t counter) {
  unsigned char message[8];
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE] = {};
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message, mac, &macLen) ==
          nullptr ||
      macLen != 20) {
    return std::nullopt;
  }
  unsigned offset = mac[19] & 0x0f;
  std::uint32_t binary =
      (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
      (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | static_cast<std::uint32_t>(mac[offset + 3]);
  std::uint32_t value = binary % 1000000;
  std::array<char, 6> digits{};
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return digits;
}

}  // namespace

bool verifyTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point at) {
  if (secret.empty() || code.size() != 6) return false;
  auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  std::uint64_t step = static_cast<std::uint64_t>(unixSeconds) / 30;
  bool matched = false;
  for (std::uint64_t counter : {step - 1, step, step + 1}) {
    std::optional<std::array<char, 6>> expected = hotpDigits(secret, counter);
    if (!expected) return false;
    // All three windows are tried whatever the earlier ones gave, so the
    // time taken does not tell which one (if any) matched.
    matched |= auth::equalSecret(code, std::string_view(expected->data(), expected->size()));
  }
  return matched;
}

namespace {

const char* const kSelectSessionOperator =
    "SELECT o.id, o.email, o.name, o.role, o.disabled_at IS NOT NULL AS disabled "
    "FROM user_sessions us JOIN operators o ON o.id = us.operator_id "
    "WHERE us.kind = 'operator' AND us.token_hash = $1 "
    "AND us.revoked_at IS NULL AND us.expires_at > now()";
const char* const kSelectServiceToken =
    "SELECT id, name, role FROM noc_service_tokens WHERE token_hash = $1 AND revoked_at IS NULL";

// The token of "Authorization: <scheme> <token>" when the scheme is "bearer"
// in any mix of case. Looser than the tenant side's rule on purpose: operator
// hubs and scripts write the scheme either way.
std::string serviceBearerToken(const Request& r) {
  std::string header = r.headers.get("Authorization");
  if (header.size() < 7) return "";
  if (!text::equalFold(std::string_view(header).substr(0, 7), "bearer ")) return "";
  return std::string(text::goTrimSpace(std::string_view(header).substr(7)));
}

}  // namespace

async::Task<std::optional<model::operatorIdentity>> operatorFromSession(Server& s, const Request& r) {
  std::string token = sessionCookieValue(r);
  if (token.empty()) co_return std::nullopt;
  try {
    const db::Params params{db::bytea(auth::HashToken(token))};
    db::Result row = co_await s.pool().queryRow(r.ctx, kSelectSessionOperator, params);
    if (row.boolean(0, "disabled")) co_return std::nullopt;
    co_return model::operatorIdentity{row.str(0, "id"), row.str(0, "email"), row.str(0, "name"), row.str(0, "role")};
  } catch (...) {
    warnBestEffortFailed(s.logger(), "operator session lookup");
    // No row and a failed lookup look the same to the caller: the chain
    // answers 401, never 500, and the bearer token may still decide.
  }
  co_return std::nullopt;
}

async::Task<std::optional<model::operatorIdentity>> operatorFromService(Server& s, const Request& r) {
  std::string token = serviceBearerToken(r);
  if (token.empty()) co_return std::nullopt;
  try {
    const db::Params params{db::bytea(auth::HashToken(token))};
    db::Result row = co_await s.pool().queryRow(r.ctx, kSelectServiceToken, params);
    std::string name = row.str(0, "name");
    co_return model::operatorIdentity{row.str(0, "id"), "noc-service:" + name, "NOC service (" + name + ")",
                                      row.str(0, "role")};
  } catch (...) {
    warnBestEffortFailed(s.logger(), "service token lookup");
    // As for the session: no row and a failed lookup both leave the caller
    // unidentified, which the chain answers 401, never 500.
  }
  co_return std::nullopt;
}

// The chains are stored in the multiplexer for the server's life, so their
// coroutines may use the captures.
Handler operatorMiddleware(Server& s, const std::string& role, Handler next) {
  int minimum = roleRank(role);
  return [&s, minimum, next](Response& w, Request& r) -> async::Task<void> {
    bool service = false;
    std::optional<model::operatorIdentity> caller = co_await operatorFromSession(s, r);
    if (caller) {
      // A cookie rides along with any request the browser sends, including
      // one forged by a page on a sibling host; tokens do not, so only the
      // cookie path needs proof that the page is ours.
      if (isMutation(r) && !validOrigin(r)) co_return writeErr(w, 403, "invalid origin");
    } else {
      caller = co_await operatorFromService(s, r);
      service = caller.has_value();
    }
    if (!caller) co_return writeErr(w, 401, "operator session or service token required");
    if (roleRank(caller->Role) < minimum) co_return writeErr(w, 403, "forbidden");
    withOperator(r, std::move(*caller));
    if (service) withServiceToken(r);
    co_await next(w, r);
  };
}

Handler humanOperatorMiddleware(Server& s, const std::string& role, Handler next) {
  int minimum = roleRank(role);
  return [&s, minimum, next](Response& w, Request& r) -> async::Task<void> {
    std::optional<model::operatorIdentity> caller = co_await operatorFromSession(s, r);
    if (!caller) co_return writeErr(w, 401, "human operator session required");
    if (isMutation(r) && !validOrigin(r)) co_return writeErr(w, 403, "invalid origin");
    if (roleRank(caller->Role) < minimum) co_return writeErr(w, 403, "forbidden");
    withOperator(r, std::move(*caller));
    co_await next(w, r);
  };
}

}  // namespace quorvel::api::chains
