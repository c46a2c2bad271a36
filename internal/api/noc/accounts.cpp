// Human operators: the first administrator, login with password and second
// factor, who is logged in, logout, and the administrator's account list.
#include "internal/api/noc/accounts.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/audit.h"
#include "internal/api/chains/operator_auth.h"
#include "internal/api/chains/sessions.h"
#include "internal/api/noc/acting.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/tenants/accounts.h"
#include "internal/auth/password.h"
#include "internal/auth/tokens.h"
#include "internal/db/advisory_locks.h"
#include "internal/db/db.h"
#include "internal/text/go_text.h"
#include "internal/text/unicode_case.h"

namespace quorvel::api::noc {

using chains::issueOperatorSession;
using chains::kOperatorSessionTTL;
using chains::operatorFromSession;
using chains::roleRank;
using chains::setSessionCookie;
using chains::verifyTOTP;

namespace {

// Bootstrap takes this transaction-scoped advisory lock before it counts the
// operators. Every instance that shares the database (and both listeners of
// one instance) takes the same key, so the count and the insert of the first
// administrator run one at a time across all of them: the second request
// waits, then counts one operator and is refused. The unique e-mail alone
// would let two bootstraps with different e-mails both succeed. The lock is
// released by the commit or rollback, so a crashed request cannot keep it.
const char* const kLockBootstrap = db::kXactLockStatement<db::kOperatorBootstrapLockKey>.text;
const char* const kCountOperators = "SELECT count(*) AS operators FROM operators";
const char* const kInsertOperator =
    "INSERT INTO operators (id, email, name, password_hash, role) VALUES ($1, $2, $3, $4, $5)";
const char* const kSelectLoginOperator =
    "SELECT id, name, role, password_hash, totp_secret, totp_confirmed, disabled_at IS NOT NULL AS disabled "
    "FROM operators WHERE email = $1";
const char* const kListOperators =
    "SELECT id, email, name, role, totp_confirmed, disabled_at IS NOT NULL AS disabled, created_at "
    "FROM operators ORDER BY email";
const char* const kLockOperator = "SELECT 1 FROM operators WHERE id = $1 FOR UPDATE";
const char* const kSetOperatorRole = "UPDATE operators SET role = $2 WHERE id = $1";
const char* const kDisableOperator = "UPDATE operators SET disabled_at = now() WHERE id = $1";
const char* const kEnableOperator = "UPDATE operators SET disabled_at = NULL WHERE id = $1";
const char* const kResetOperatorMFA = "UPDATE operators SET totp_secret = NULL, totp_confirmed = false WHERE id = $1";
const char* const kSetOperatorPassword = "UPDATE operators SET password_hash = $2 WHERE id = $1";
const char* const kRevokeOperatorSessions =
    "UPDATE user_sessions SET revoked_at = now() WHERE operator_id = $1 AND revoked_at IS NULL";

constexpr const char* kOperatorEmailKey = "operators_email_key";

constexpr std::size_t kMinPassword = 12;
constexpr std::size_t kMaxPassword = 128;
constexpr std::size_t kMaxOperatorName = 100;

// The same normal form as tenant accounts, so both compare addresses alike.
std::string normalizeEmail(std::string_view email) { return text::lowerUnicode(text::goTrimSpace(email)); }

bool passwordLengthOK(const std::string& password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

}  // namespace

async::Task<void> handleNocBootstrap(Server& s, Response& w, Request& r) {
  std::string name, email, password;
  JsonRecord body;
  body.field("name", &name).field("email", &email).field("password", &password);
  co_await requireJSON(r, body);
  email = normalizeEmail(email);
  if (name.empty() || name.size() > kMaxOperatorName || !passwordLengthOK(password)) {
    co_return writeErr(w, 400, "name required; password must be 12-128 characters");
  }
  // A cheap refusal before the bcrypt work; the count that decides is the
  // one under the lock below.
  if ((co_await s.pool().queryRow(r.ctx, kCountOperators)).i64(0, "operators") > 0) {
    co_return writeErr(w, 403, "bootstrap already used");
  }
  std::string hash = co_await auth::hashPasswordOffloaded(password);
  std::string id = auth::newUUID();
  db::Tx tx = co_await s.pool().begin(r.ctx);
  co_await tx.exec(kLockBootstrap);
  if ((co_await tx.queryRow(kCountOperators)).i64(0, "operators") > 0) co_return writeErr(w, 403, "bootstrap already used");
  try {
    const db::Params params{id, email, name, hash, "admin"};
    co_await tx.exec(kInsertOperator, params);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation(kOperatorEmailKey)) co_return writeErr(w, 409, "email already registered");
    throw;
  }
  co_await tx.commit();
  co_await audit(s, r, "operator", id, "noc.bootstrap", "operator", id, "ok");
  nlohmann::ordered_json answer{{"id", id}, {"email", email}, {"role", "admin"}};
  writeJSON(w, 201, answer);
}

async::Task<void> handleNocLogin(Server& s, Response& w, Request& r) {
  std::string email, password, totp;
  JsonRecord body;
  body.field("email", &email).field("password", &password).field("totp", &totp);
  co_await requireJSON(r, body);
  email = normalizeEmail(email);

  db::Result row;
  bool found = true;
  try {
    const db::Params params{email};
    row = co_await s.pool().queryRow(r.ctx, kSelectLoginOperator, params);
  } catch (...) {
    warnBestEffortFailed(s.logger(), "operator login: operator lookup");
    // 401 for any failure: a login is admitted only against a row read in
    // full, and the answer must not tell an outage from an unknown e-mail.
    found = false;
  }
  if (!found) {
    // Unknown e-mails cost the same bcrypt work as known ones, so timing
    // does not reveal which addresses have accounts.
    co_await auth::checkPasswordOffloaded(auth::dummyPasswordHash(), password);
    co_return writeErr(w, 401, "invalid email or password");
  }
  if (row.boolean(0, "disabled")) co_return writeErr(w, 401, "invalid email or password");
  if (!co_await auth::checkPasswordOffloaded(row.str(0, "password_hash"), password)) {
    co_return writeErr(w, 401, "invalid email or password");
  }
  std::string id = row.str(0, "id");
  bool mfa = row.boolean(0, "totp_confirmed");
  if (mfa) {
    std::string secret = row.isNull(0, "totp_secret") ? std::string() : row.bytes(0, "totp_secret");
    if (!verifyTOTP(secret, totp, std::chrono::system_clock::now())) {
      co_await audit(s, r, "operator", id, "noc.login", "operator", id, "mfa_failed");
      co_return writeErr(w, 401, "invalid second factor");
    }
  }
  std::string token = co_await issueOperatorSession(s, r.ctx, r, id);
  setSessionCookie(w, s.cfg().Env, token, std::chrono::system_clock::now() + kOperatorSessionTTL);
  co_await audit(s, r, "operator", id, "noc.login", "operator", id, "ok");
  nlohmann::ordered_json answer{
      {"id", id}, {"email", email}, {"name", row.str(0, "name")}, {"role", row.str(0, "role")}, {"mfa", mfa}};
  writeJSON(w, 200, answer);
}

// Ends whichever session the request presents, tenant or operator alike.
async::Task<void> handleNocLogout(Server& s, Response& w, Request& r) { co_await tenants::handleLogout(s, w, r); }

async::Task<void> handleNocMe(Server& s, Response& w, Request& r) {
  auto me = co_await operatorFromSession(s, r);
  if (!me) co_return writeErr(w, 401, "operator session required");
  nlohmann::ordered_json answer{{"id", me->ID}, {"email", me->Email}, {"name", me->Name}, {"role", me->Role}};
  writeJSON(w, 200, answer);
}

async::Task<void> handleListOperators(Server& s, Response& w, Request& r) {
  db::Result rows = co_await s.pool().exec(r.ctx, kListOperators);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < rows.rows(); ++i) {
    auto created = db::parseTimestamp(rows.str(i, "created_at"));
    if (!created) continue;
    list.push_back(nlohmann::ordered_json{{"id", rows.str(i, "id")},
                                          {"email", rows.str(i, "email")},
                                          {"name", rows.str(i, "name")},
                                          {"role", rows.str(i, "role")},
                                          {"mfa", rows.boolean(i, "totp_confirmed")},
                                          {"disabled", rows.boolean(i, "disabled")},
                                          {"created_at", jsonTime(*created)}});
  }
  writeJSON(w, 200, list);
}

async::Task<void> handleCreateOperator(Server& s, Response& w, Request& r) {
  model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  std::string email, name, password, role;
  JsonRecord body;
  body.field("email", &email).field("name", &name).field("password", &password).field("role", &role);
  co_await requireJSON(r, body);
  email = normalizeEmail(email);
  if (email.empty() || !passwordLengthOK(password)) {
    co_return writeErr(w, 400, "valid email and 12..128 char password required");
  }
  if (roleRank(role) == 0) co_return writeErr(w, 400, "role must be observer|infra|releases|admin");
  std::string hash = co_await auth::hashPasswordOffloaded(password);
  std::string id = auth::newUUID();
  try {
    const db::Params params{id, email, name, hash, role};
    co_await s.pool().exec(r.ctx, kInsertOperator, params);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation(kOperatorEmailKey)) co_return writeErr(w, 409, "email already registered");
    throw;
  }
  nlohmann::json detail{{"role", role}};
  co_await audit(s, r, "operator", caller.ID, "noc.operator.create", "operator", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
}

// The whole request is checked before anything is written, and the changes
// go in one transaction: a refused field must not leave the earlier ones
// applied, and disabling an operator must not stand without the end of the
// operator's sessions.
async::Task<void> handlePatchOperator(Server& s, Response& w, Request& r) {
  model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string id = requirePathUUID(r, "id", "bad operator id");
  // Before the body, so an administrator cannot lock themselves out (or
  // lift their own role) whatever they send.
  if (id == caller.ID) co_return writeErr(w, 403, "cannot change your own operator record");

  std::optional<std::string> role, password;
  std::optional<bool> disabled, resetMFA;
  JsonRecord body;
  body.field("role", &role).field("disabled", &disabled).field("reset_mfa", &resetMFA).field("password", &password);
  co_await requireJSON(r, body);
  if (role && roleRank(*role) == 0) co_return writeErr(w, 400, "bad role");
  if (password && !passwordLengthOK(*password)) co_return writeErr(w, 400, "password must be 12..128 chars");
  std::optional<std::string> hash;
  if (password) hash = co_await auth::hashPasswordOffloaded(*password);

  const db::Params idOnly{id};
  db::Tx tx = co_await s.pool().begin(r.ctx);
  if ((co_await tx.exec(kLockOperator, idOnly)).empty()) co_return writeErr(w, 404, "operator not found");
  if (role) {
    const db::Params params{id, *role};
    co_await tx.exec(kSetOperatorRole, params);
  }
  if (disabled) {
    co_await tx.exec(*disabled ? kDisableOperator : kEnableOperator, idOnly);
    if (*disabled) co_await tx.exec(kRevokeOperatorSessions, idOnly);
  }
  if (resetMFA.value_or(false)) co_await tx.exec(kResetOperatorMFA, idOnly);
  if (hash) {
    const db::Params params{id, *hash};
    co_await tx.exec(kSetOperatorPassword, params);
    co_await tx.exec(kRevokeOperatorSessions, idOnly);
  }
  co_await tx.commit();
  co_await audit(s, r, "operator", caller.ID, "noc.operator.patch", "operator", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace quorvel::api::noc
