// Tenant accounts: tenant creation with the bootstrap key, self-service
// sign-up and login, logout, the caller's own record and API-key rotation.
#include "internal/api/tenants/accounts.h"

#include "internal/api/chains/sessions.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/tenants/quota.h"
#include "internal/api/tenants/scope.h"
#include "internal/api/values.h"
#include "internal/auth/authenticator.h"
#include "internal/auth/password.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/text/go_text.h"
#include "internal/text/unicode_case.h"
#include "internal/text/utf8.h"

namespace quorvel::api::tenants {

using chains::clearSessionCookie;
using chains::draftSession;
using chains::insertTenantSession;
using chains::issueTenantSession;
using chains::kTenantSessionTTL;
using chains::NewSession;
using chains::presentedSessionToken;
using chains::setSessionCookie;
using text::lowerUnicode;

namespace {

const char* const kInsertCreatedTenant =
    "INSERT INTO tenants (id, name, slug, api_key_hash, limits, datacenter_id) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
const char* const kRevokeSession = "UPDATE user_sessions SET revoked_at = now() WHERE token_hash = $1 AND revoked_at IS NULL";
const char* const kInsertSignupTenant =
    "INSERT INTO tenants (id, name, slug, email, password_hash, api_key_hash, limits, datacenter_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, '{}', $7)";
const char* const kSelectLoginTenant = "SELECT id, slug, name, password_hash FROM tenants WHERE email = $1";
const char* const kRotateAPIKey = "UPDATE tenants SET api_key_hash = $1 WHERE id = $2";

// The unique keys of tenants that a creation can meet.
constexpr const char* kTenantSlugKey = "tenants_slug_key";
constexpr const char* kTenantEmailKey = "tenants_email_key";

// A slug clash is resolved with a random suffix; a handful of tries is
// plenty for 32 random bits, and the bound keeps a fault that makes every
// insert look like a clash from spinning forever.
constexpr int kSignupInsertTries = 5;

constexpr std::size_t kMaxNameBytes = 100;
constexpr std::size_t kMinPasswordBytes = 8;
constexpr std::size_t kMaxPasswordBytes = 128;

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The answer that creates a tenant: the only place its API key is shown.
nlohmann::ordered_json newTenantAnswer(const std::string& id, const std::string& name, const std::string& slug,
                                       const std::string& apiKey) {
  return nlohmann::ordered_json{{"id", id}, {"name", name}, {"slug", slug}, {"api_key", apiKey}};
}

}  // namespace

// Tenants made this way have no e-mail or password and work with their API
// key only.
async::Task<void> handleCreateTenant(Server& s, Response& w, Request& r) {
  const config::Config& cfg = s.cfg();
  if (cfg.BootstrapAPIKey.empty()) co_return writeErr(w, 403, "tenant creation disabled: BOOTSTRAP_API_KEY not set");
  if (!auth::equalSecret(auth::TokenFromHeader(r), cfg.BootstrapAPIKey)) co_return writeErr(w, 401, "unauthorized");

  std::string name, slug;
  std::optional<std::string> limits;  // compact JSON, keys sorted
  JsonRecord body;
  body.field("name", &name).field("slug", &slug).custom("limits", [&limits](const JsonRecord::Json& v) {
    std::optional<nlohmann::json> read = limitsFromRequest(v);
    if (read) limits = read->dump();
    return read.has_value();
  });
  co_await requireJSON(r, body);
  if (name.empty() || !matches(slugPattern, slug)) {
    co_return writeErr(w, 400, "name required; slug must match ^[a-z0-9-]{1,63}$");
  }
  // Text columns cannot hold a NUL, so the database refuses such a name;
  // it must not be cut short on the way there instead.
  if (hasNUL(name)) co_return writeErrStatus(w, std::string_view("create tenant: name holds a NUL byte"));

  const std::optional<std::string> datacenter = co_await homeDatacenter(s, r.ctx);

  std::string id = auth::newUUID();
  std::string apiKey = auth::GenerateAPIKey(id);
  try {
    const db::Params params{
        id, name, slug, db::bytea(auth::HashToken(apiKey)), limits.value_or("{}"), db::Param(datacenter)};
    co_await s.pool().exec(r.ctx, kInsertCreatedTenant, params);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation(kTenantSlugKey)) co_return writeErr(w, 409, "slug already taken");
    throw;
  }
  writeJSON(w, 201, newTenantAnswer(id, name, slug, apiKey));
}

// Ends whichever session the request presents, tenant or operator alike.
async::Task<void> handleLogout(Server& s, Response& w, Request& r) {
  std::string token = presentedSessionToken(r);
  if (!token.empty()) {
    // Logout never fails towards the client; the cookie goes regardless.
    auto revoke = [&]() -> async::Task<void> {
      const db::Params params{db::bytea(auth::HashToken(token))};
      co_await s.pool().exec(r.ctx, kRevokeSession, params);
    };
    co_await bestEffort(s.logger(), "logout: session revocation", revoke);
  }
  clearSessionCookie(w, s.cfg().Env);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

async::Task<void> handleSignup(Server& s, Response& w, Request& r) {
  std::string name, email, password;
  JsonRecord body;
  body.field("name", &name).field("email", &email).field("password", &password);
  co_await requireJSON(r, body);

  name = std::string(text::goTrimSpace(name));
  email = storedEmail(email);
  if (name.empty() || name.size() > kMaxNameBytes) co_return writeErr(w, 400, "name required (max 100 chars)");
  if (!validEmail(email)) co_return writeErr(w, 400, "invalid email");
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) {
    co_return writeErr(w, 400, "password must be 8-128 characters");
  }
  // Text columns cannot hold a NUL, so the database refuses such a name;
  // it must not be cut short on the way there instead.
  if (hasNUL(name)) co_return writeErrStatus(w, std::string_view("signup: name holds a NUL byte"));

  std::string hash = co_await auth::hashPasswordOffloaded(password);
  std::string id = auth::newUUID();
  std::string apiKey = auth::GenerateAPIKey(id);
  std::string keyHash = auth::HashToken(apiKey);
  std::string slug = slugFromName(name);
  // A self-service tenant lives where one made with the bootstrap key would.
  const std::optional<std::string> datacenter = co_await homeDatacenter(s, r.ctx);

  // The tenant and its first session commit together: the answer below is
  // the only place the API key is ever shown, so a tenant must not exist
  // unless the client also gets the session it can rotate the key with.
  for (int attempt = 0; attempt < kSignupInsertTries; ++attempt) {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    bool slugTaken = false;
    try {
      const db::Params params{id, name, slug, email, hash, db::bytea(keyHash), db::Param(datacenter)};
      co_await tx.exec(kInsertSignupTenant, params);
    } catch (const db::Error& e) {
      if (e.isUniqueViolation(kTenantEmailKey)) co_return writeErr(w, 409, "email already registered");
      if (!e.isUniqueViolation(kTenantSlugKey)) throw;
      slugTaken = true;
    }
    if (slugTaken) {
      slug = slugFromName(name) + "-" + auth::randToken(4);
      continue;
    }
    NewSession session = draftSession(r, kTenantSessionTTL);
    co_await insertTenantSession(tx, session, id);
    co_await tx.commit();

    s.logger().info("tenant signed up", {{"tenant", id}, {"slug", slug}});
    setSessionCookie(w, s.cfg().Env, session.token, session.expiresAt);
    co_return writeJSON(w, 201, newTenantAnswer(id, name, slug, apiKey));
  }
  writeErrStatus(w, std::string_view("signup: no free slug after retries for " + slugFromName(name)));
}

async::Task<void> handleLogin(Server& s, Response& w, Request& r) {
  std::string email, password;
  JsonRecord body;
  // A login stores nothing: an e-mail with a NUL is one no account has,
  // refused like any other after the same password work.
  body.field("email", &email).field("password", &password).allowNul();
  co_await requireJSON(r, body);

  email = storedEmail(email);
  if (email.empty() || password.empty()) co_return writeErr(w, 400, "email and password required");

  std::string id, slug, name;
  std::optional<std::string> hash;
  try {
    // No stored e-mail holds a NUL, and a cut-short text must not find
    // another account: such an e-mail is simply unknown.
    if (hasNUL(email)) throw db::NoRows();
    const db::Params params{email};
    db::Result row = co_await s.pool().queryRow(r.ctx, kSelectLoginTenant, params);
    id = row.str(0, 0);
    slug = row.str(0, 1);
    name = row.str(0, 2);
    hash = row.opt(0, 3);
  } catch (const db::NoRows&) {
    // Unknown e-mail: refused below like a wrong password. Any other failure
    // goes on to the caller as a 500: an outage is not a wrong password, and
    // answering 401 would send users to reset credentials that are fine.
  }
  if (!hash || hash->empty()) {
    // Unknown e-mail, or a tenant made with the bootstrap key (no password):
    // spend the same bcrypt work as a real comparison before refusing, so the
    // answer time does not tell which e-mails have accounts.
    co_await auth::checkPasswordOffloaded(auth::dummyPasswordHash(), password);
    co_return writeErr(w, 401, "invalid email or password");
  }
  if (!co_await auth::checkPasswordOffloaded(*hash, password)) co_return writeErr(w, 401, "invalid email or password");

  std::string token = co_await issueTenantSession(s, w, r, id);
  s.logger().info("tenant logged in", {{"tenant", id}});
  nlohmann::ordered_json out;
  out["id"] = id;
  out["slug"] = slug;
  out["name"] = name;
  out["session_token"] = token;
  writeJSON(w, 200, out);
}

async::Task<void> handleMe(Server&, Response& w, Request& r) {
  model::Tenant t = tenantFrom(r);
  nlohmann::ordered_json out;
  out["id"] = t.ID;
  out["slug"] = t.Slug;
  out["name"] = t.Name;
  out["limits"] = jsonBytesOrNull(t.Limits);
  writeJSON(w, 200, out);
  co_return;
}

async::Task<void> handleRotateKey(Server& s, Response& w, Request& r) {
  model::Tenant t = tenantFrom(r);
  std::string apiKey = auth::GenerateAPIKey(t.ID);
  const db::Params params{db::bytea(auth::HashToken(apiKey)), t.ID};
  co_await s.pool().exec(r.ctx, kRotateAPIKey, params);
  s.authenticator().InvalidateTenant(t.ID);
  s.logger().info("tenant rotated api key", {{"tenant", t.ID}});
  writeJSON(w, 200, nlohmann::ordered_json{{"api_key", apiKey}});
}

std::string slugFromName(std::string_view name) {
  std::string lower = lowerUnicode(name);
  std::string slug;
  bool afterSeparator = true;
  for (char ch : lower) {
    // Bytes of non-ASCII characters fall to the last branch: dropped.
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      slug.push_back(ch);
      afterSeparator = false;
    } else if (ch == ' ' || ch == '-' || ch == '_') {
      if (!afterSeparator) slug.push_back('-');
      afterSeparator = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  if (slug.empty()) return "tenant";
  if (slug.size() > 50) slug.resize(50);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

namespace {

bool isAtext(char32_t r) {
  if (r >= 0x80) return true;  // internationalised addresses
  if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
  return std::u32string_view(U"!#$%&'*+-/=?^_`{|}~").find(r) != std::u32string_view::npos;
}

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune rune = text::decodeRune(s, i);
    if (rune.value != '.' && !isAtext(rune.value)) return false;
    i += rune.size;
  }
  return true;
}

}  // namespace

std::string storedEmail(std::string_view email) { return lowerUnicode(text::goTrimSpace(email)); }

bool validEmail(std::string_view email) {
  // Only the bare form local@domain, both dot-atoms: anything a mail parser
  // would turn into a different address (display names, angle brackets,
  // comments, quoted local parts) is not what the user is to be reached at.
  auto at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  return isDotAtom(email.substr(0, at)) && isDotAtom(email.substr(at + 1));
}

}  // namespace quorvel::api::tenants
