// Operator service tokens: machine credentials for the operator API, minted,
// listed and revoked by an administrator. A token is shown once, at minting;
// the database keeps only its digest.
#include "internal/api/noc/service_tokens.h"

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "internal/api/audit.h"
#include "internal/api/chains/operator_auth.h"
#include "internal/api/noc/acting.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/base64.h"
#include "internal/db/db.h"
#include "internal/text/go_text.h"

namespace quorvel::api::noc {

using chains::roleRank;

namespace {

// Mints, lists and revokes operator service tokens. Minting makes a random token, stores only its
// digest with name, role and creator, and returns the token itself once. Listing reads every row,
// newest first, with a revoked flag and no digest. Revoking stamps revoked_at on a live row. Only
// mint and revoke resolve the acting operator, and only they are audited, each after its database
// write succeeds.
const char* const kInsertServiceToken =
    "INSERT INTO noc_service_tokens (id, name, token_hash, role, created_by) VALUES ($1, $2, $3, $4, $5)";
const char* const kListServiceTokens =
    "SELECT id, name, role, created_at, revoked_at IS NOT NULL AS revoked "
    "FROM noc_service_tokens ORDER BY created_at DESC";
const char* const kRevokeServiceToken =
    "UPDATE noc_service_tokens SET revoked_at = now() WHERE id = $1 AND revoked_at IS NULL";

// Unique over live names only: a revoked token's name may be minted again.
constexpr const char* kLiveNameKey = "noc_service_tokens_name_active";

// Counted in bytes after trimming, so a multi-byte name reaches the limit in fewer characters.
constexpr std::size_t kMaxTokenName = 64;
// 32 bytes are 256 bits; unpadded base64url needs ceil(256 / 6) = 43 characters for them.
constexpr std::size_t kServiceTokenBytes = 32;

}  // namespace

async::Task<void> handleMintServiceToken(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  std::string name, role;
  JsonRecord body;
  body.field("name", &name).field("role", &role);
  co_await requireJSON(r, body);
  name = std::string(text::goTrimSpace(name));
  // The name is trimmed first, so an all-space name is refused as empty.
  if (name.empty() || name.size() > kMaxTokenName) co_return writeErr(w, 400, "name required (max 64 chars)");
  // Any role other than the four named gives rank 0 and is refused before a token is made.
  if (roleRank(role) == 0) co_return writeErr(w, 400, "role must be observer|infra|releases|admin");

  std::string token;
  try {
    // If random bytes cannot be had, nothing has been written yet and the request ends with 500.
    token = crypto::base64URLRawEncode(auth::randomBytes(kServiceTokenBytes));  // 43 characters
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "service token: random bytes");
    co_return writeErr(w, 500, "cannot mint token");
  }
  std::string id = auth::newUUID();
  try {
    // Only the HashToken digest is stored; the plain token exists only in this request's response.
    const db::Params params{id, name, db::bytea(auth::HashToken(token)), role, caller.ID};
    co_await s.pool().exec(r.ctx, kInsertServiceToken, params);
  } catch (const db::Error& e) {
    // Only a clash on the live-name index becomes 409; any other database error propagates.
    if (e.isUniqueViolation(kLiveNameKey)) co_return writeErr(w, 409, "service token name already exists");
    throw;
  }
  nlohmann::json detail{{"name", name}, {"role", role}};
  // Audited only once the row exists, so a refused mint leaves no audit entry.
  co_await audit(s, r, "operator", caller.ID, "noc.service-token.mint", "service_token", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}, {"token", token}});
}

async::Task<void> handleListServiceTokens(Server& s, Response& w, Request& r) {
  db::Result rows = co_await s.pool().exec(r.ctx, kListServiceTokens);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < rows.rows(); ++i) {
    auto created = db::parseTimestamp(rows.str(i, "created_at"));
    // One unreadable created_at fails the whole list rather than dropping that row.
    if (!created) throw std::runtime_error("service token " + rows.str(i, "id") + ": unreadable created_at");
    list.push_back(nlohmann::ordered_json{{"id", rows.str(i, "id")},
                                          {"name", rows.str(i, "name")},
                                          {"role", rows.str(i, "role")},
                                          {"created_at", jsonTime(*created)},
                                          {"revoked", rows.boolean(i, "revoked")}});
  }
  writeJSON(w, 200, list);
}

async::Task<void> handleRevokeServiceToken(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string id = requirePathUUID(r, "id", "bad token id");
  const db::Params params{id};
  // Only a live row matches, so an unknown id and an already revoked one both give 404. The
  // revoked row stays in the list, and its name can be minted again.
  if ((co_await s.pool().exec(r.ctx, kRevokeServiceToken, params)).affected() == 0) {
    co_return writeErr(w, 404, "service token not found");
  }
  co_await audit(s, r, "operator", caller.ID, "noc.service-token.revoke", "service_token", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "revoked"}});
}

}  // namespace quorvel::api::noc
