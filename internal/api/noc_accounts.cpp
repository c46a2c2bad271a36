// Human operators: the first administrator, login with password and second
// factor, who is logged in, logout, and the administrator's account list.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/accounts.h"
#include "internal/api/noc_auth.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/sessions.h"
#include "internal/auth/password.h"
#include "internal/auth/tokens.h"
#include "internal/text/go_text.h"

namespace quorvel::api {

namespace {

// Bootstrap takes this transaction-scoped advisory lock before it counts the
// operators. Every instance that shares the database (and both listeners of
// one instance) takes the same key, so the count and the insert of the first
// administrator run one at a time across all of them: the second request
// waits, then counts one operator and is refused. The unique e-mail alone
// would let two bootstraps with different e-mails both succeed. The lock is
// released by the commit or rollback, so a crashed request cannot keep it.
const char* const kLockBootstrap = "SELECT pg_advisory_xact_lock(5330509)";
const char* const kCountOperators = "SELECT count(*) FROM operators";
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

constexpr std::size_t kMinPassword = 12;
constexpr std::size_t kMaxPassword = 128;
constexpr std::size_t kMaxOperatorName = 100;

// The same normal form as tenant accounts, so both compare addresses alike.
std::string normalizeEmail(std::string_view email) { return lowerUnicode(text::goTrimSpace(email)); }

bool passwordLengthOK(const std::string& password) {
  return password.size() >= kMinPassword && password.size() <= kMaxPassword;
}

// The caller a human-operator chain admitted; the routes that use it are
// never bound without one.
model::operatorIdentity callingOperator(const Request& r) {
  auto caller = operatorFrom(r);
  if (!caller) throw ErrUnauthorized();
  return *caller;
}

}  // namespace

void Server::handleNocBootstrap(Response& w, Request& r) {
  std::string name, email, password;
  JsonRecord body;
  body.field("name", &name).field("email", &email).field("password", &password);
  if (auto err = decodeJSON(r, body); !err.empty()) return writeErr(w, 400, err);
  email = normalizeEmail(email);
  if (name.empty() || name.size() > kMaxOperatorName || !passwordLengthOK(password)) {
    return writeErr(w, 400, "name required; password must be 12-128 characters");
  }
  try {
    // A cheap refusal before the bcrypt work; the count that decides is the
    // one under the lock below.
    if (pool_->queryRow(r.ctx, kCountOperators).i64(0, 0) > 0) return writeErr(w, 403, "bootstrap already used");
    std::string hash = auth::HashPassword(password);
    std::string id = auth::newUUID();
    db::Tx tx = pool_->begin(r.ctx);
    tx.exec(kLockBootstrap);
    if (tx.queryRow(kCountOperators).i64(0, 0) > 0) return writeErr(w, 403, "bootstrap already used");
    try {
      tx.exec(kInsertOperator, {id, email, name, hash, "admin"});
    } catch (const db::Error& e) {
      if (e.isUniqueViolation()) {
        return writeErr(w, 409, "email already registered");
      }
      throw;
    }
    tx.commit();
    audit(r, "operator", id, "noc.bootstrap", "operator", id, "ok");
    nlohmann::ordered_json answer{{"id", id}, {"email", email}, {"role", "admin"}};
    writeJSON(w, 201, answer);
  } catch (...) {
    writeErrStatus(w, std::current_exception());
  }
}

void Server::handleNocLogin(Response& w, Request& r) {
  std::string email, password, totp;
  JsonRecord body;
  body.field("email", &email).field("password", &password).field("totp", &totp);
  if (auto err = decodeJSON(r, body); !err.empty()) return writeErr(w, 400, err);
  email = normalizeEmail(email);

  db::Result row;
  try {
    row = pool_->queryRow(r.ctx, kSelectLoginOperator, {email});
  } catch (...) {
    // Unknown e-mails cost the same bcrypt work as known ones, so timing
    // does not reveal which addresses have accounts.
    auth::CheckPassword(auth::dummyPasswordHash(), password);
    return writeErr(w, 401, "invalid email or password");
  }
  try {
    if (row.boolean(0, "disabled")) return writeErr(w, 401, "invalid email or password");
    if (!auth::CheckPassword(row.str(0, "password_hash"), password)) {
      return writeErr(w, 401, "invalid email or password");
    }
    std::string id = row.str(0, "id");
    bool mfa = row.boolean(0, "totp_confirmed");
    if (mfa) {
      std::string secret = row.isNull(0, "totp_secret") ? std::string() : row.bytes(0, "totp_secret");
      if (!verifyTOTP(secret, totp, std::chrono::system_clock::now())) {
        audit(r, "operator", id, "noc.login", "operator", id, "mfa_failed");
        return writeErr(w, 401, "invalid second factor");
      }
    }
    std::string token = issueOperatorSession(r.ctx, r, id);
    setSessionCookie(w, cfg_.Env, token, std::chrono::system_clock::now() + kOperatorSessionTTL);
    audit(r, "operator", id, "noc.login", "operator", id, "ok");
    nlohmann::ordered_json answer{
        {"id", id}, {"email", email}, {"name", row.str(0, "name")}, {"role", row.str(0, "role")}, {"mfa", mfa}};
    writeJSON(w, 200, answer);
  } catch (...) {
    writeErrStatus(w, std::current_exception());
  }
}

// Ends whichever session the request presents, tenant or operator alike.
void Server::handleNocLogout(Response& w, Request& r) { handleLogout(w, r); }

void Server::handleNocMe(Response& w, Request& r) {
  auto me = operatorFromSession(r);
  if (!me) return writeErr(w, 401, "operator session required");
  nlohmann::ordered_json answer{{"id", me->ID}, {"email", me->Email}, {"name", me->Name}, {"role", me->Role}};
  writeJSON(w, 200, answer);
}

void Server::handleListOperators(Response& w, Request& r) {
  try {
    db::Result rows = pool_->exec(r.ctx, kListOperators);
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
  } catch (...) {
    writeErrStatus(w, std::current_exception());
  }
}

void Server::handleCreateOperator(Response& w, Request& r) {
  try {
    model::operatorIdentity caller = callingOperator(r);
    std::string email, name, password, role;
    JsonRecord body;
    body.field("email", &email).field("name", &name).field("password", &password).field("role", &role);
    if (auto err = decodeJSON(r, body); !err.empty()) return writeErr(w, 400, err);
    email = normalizeEmail(email);
    if (email.empty() || !passwordLengthOK(password)) {
      return writeErr(w, 400, "valid email and 12..128 char password required");
    }
    if (roleRank(role) == 0) return writeErr(w, 400, "role must be observer|infra|releases|admin");
    std::string hash = auth::HashPassword(password);
    std::string id = auth::newUUID();
    try {
      pool_->exec(r.ctx, kInsertOperator, {id, email, name, hash, role});
    } catch (const db::Error& e) {
      if (e.isUniqueViolation()) return writeErr(w, 409, "email already registered");
      throw;
    }
    audit(r, "operator", caller.ID, "noc.operator.create", "operator", id, "ok", {{"role", role}});
    writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
  } catch (...) {
    writeErrStatus(w, std::current_exception());
  }
}

// The whole request is checked before anything is written, and the changes
// go in one transaction: a refused field must not leave the earlier ones
// applied, and disabling an operator must not stand without the end of the
// operator's sessions.
void Server::handlePatchOperator(Response& w, Request& r) {
  try {
    model::operatorIdentity caller = callingOperator(r);
    auto id = parseUUID(r.pathValue("id"));
    if (!id) return writeErr(w, 400, "bad operator id");
    // Before the body, so an administrator cannot lock themselves out (or
    // lift their own role) whatever they send.
    if (*id == caller.ID) return writeErr(w, 403, "cannot change your own operator record");

    std::optional<std::string> role, password;
    std::optional<bool> disabled, resetMFA;
    JsonRecord body;
    body.field("role", &role).field("disabled", &disabled).field("reset_mfa", &resetMFA).field("password", &password);
    if (auto err = decodeJSON(r, body); !err.empty()) return writeErr(w, 400, err);
    if (role && roleRank(*role) == 0) return writeErr(w, 400, "bad role");
    if (password && !passwordLengthOK(*password)) return writeErr(w, 400, "password must be 12..128 chars");
    std::optional<std::string> hash;
    if (password) hash = auth::HashPassword(*password);

    db::Tx tx = pool_->begin(r.ctx);
    if (tx.exec(kLockOperator, {*id}).empty()) return writeErr(w, 404, "operator not found");
    if (role) tx.exec(kSetOperatorRole, {*id, *role});
    if (disabled) {
      tx.exec(*disabled ? kDisableOperator : kEnableOperator, {*id});
      if (*disabled) tx.exec(kRevokeOperatorSessions, {*id});
    }
    if (resetMFA.value_or(false)) tx.exec(kResetOperatorMFA, {*id});
    if (hash) {
      tx.exec(kSetOperatorPassword, {*id, *hash});
      tx.exec(kRevokeOperatorSessions, {*id});
    }
    tx.commit();
    audit(r, "operator", caller.ID, "noc.operator.patch", "operator", *id, "ok");
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
  } catch (...) {
    writeErrStatus(w, std::current_exception());
  }
}

}  // namespace quorvel::api
