// Node enrollment tokens. A token is shown once, in the answer that mints it;
// the database keeps only its SHA-256 digest, which registration looks up.
#include "internal/api/noc/enrollment.h"

#include <cstdint>
#include <string>
#include <utility>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"

namespace quorvel::api::noc {

namespace {

// Minting checks that the cluster exists first, so no token is minted for a cluster id that has no
// row.
const char* const kSelectClusterExists = "SELECT 1 FROM clusters WHERE id = $1";
// The expiry is the database's clock, as registration compares it with the
// database's clock.
const char* const kInsertEnrollmentToken =
    "INSERT INTO cluster_install_tokens (id, cluster_id, role, token_hash, expires_at, created_by) "
    "VALUES ($1, $2, $3, $4, now() + make_interval(hours => $5::int), $6)";
// Only metadata is selected, never the token or its digest, so the plaintext cannot be read back
// after minting; newest first, at most 100 rows.
const char* const kListEnrollmentTokens =
    "SELECT id, role, expires_at, used_at, created_at FROM cluster_install_tokens "
    "WHERE cluster_id = $1 ORDER BY created_at DESC LIMIT 100";
// Revocation reuses used_at, so a revoked token lists like a used one; the used_at IS NULL guard
// makes revoking a used or already revoked token touch no row.
const char* const kRevokeEnrollmentToken =
    "UPDATE cluster_install_tokens SET used_at = now() WHERE id = $1 AND used_at IS NULL";

constexpr db::JSONField kEnrollmentTokenFields[] = {
    {"id", db::JSONForm::text},         {"role", db::JSONForm::text},
    {"expires_at", db::JSONForm::time}, {"used_at", db::JSONForm::timeOrNull},
    {"created_at", db::JSONForm::time},
};

constexpr const char* kEnrollmentPrefix = "quoenr_";
// 24 random bytes, 48 hexadecimal characters: 192 bits.
constexpr std::size_t kEnrollmentRandomBytes = 24;
constexpr int64_t kMaxEnrollmentHours = 72;

}  // namespace

async::Task<void> handleMintEnrollmentToken(Server& s, Response& w, Request& r) {
  // The caller is taken before the body is read, so a request without an admitted operator gets a
  // 401 even when its body is malformed.
  const model::operatorIdentity caller = actingOperator(r);
  const std::string clusterID = requirePathUUID(r, "id", "bad cluster id");
  std::string role;
  int64_t ttlHours = 0;
  JsonRecord body;
  body.field("role", &role).field("ttl_hours", &ttlHours);
  co_await requireJSON(r, body);
  if (role != "edge" && role != "worker") throw ClientError(400, "role must be edge|worker");
  // Hours are whole and bounded: 1 and 72 pass, 0 or 73 get a 400 before any database work.
  if (ttlHours < 1 || ttlHours > kMaxEnrollmentHours) throw ClientError(400, "ttl_hours must be 1..72");
  bool clusterFound = false;
  try {
    const db::Params params{clusterID};
    clusterFound = !(co_await s.pool().exec(r.ctx, kSelectClusterExists, params)).empty();
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "enrollment token: cluster lookup");
    // A failed lookup is refused like an unknown cluster, before anything is minted.
  }
  if (!clusterFound) throw ClientError(404, "cluster not found");

  // The plaintext exists only in this answer; the row below keeps its digest.
  const std::string token = kEnrollmentPrefix + auth::randToken(kEnrollmentRandomBytes);
  const std::string id = auth::newUUID();
  // The digest goes in as bytea; ttlHours is widened to long long for the parameter and turned
  // into an interval by the database; created_by is NULL when a service token mints.
  const db::Params params{id,
                          clusterID,
                          role,
                          db::bytea(auth::HashToken(token)),
                          static_cast<long long>(ttlHours),
                          recordedOperator(r, caller)};
  co_await s.pool().exec(r.ctx, kInsertEnrollmentToken, params);
  // The audit detail holds the role and hours but not the token.
  nlohmann::json detail{{"role", role}, {"ttl_hours", ttlHours}};
  co_await audit(s, r, "operator", caller.ID, "noc.enrollment.mint", "cluster", clusterID, "ok", std::move(detail));
  writeJSON(w, 201,
            nlohmann::ordered_json{
                {"id", id}, {"token", token}, {"cluster_id", clusterID}, {"role", role}, {"ttl_hours", ttlHours}});
}

async::Task<void> handleListEnrollmentTokens(Server& s, Response& w, Request& r) {
  // Called only for its refusal: without an admitted operator the list answers 401, and the
  // identity itself is unused.
  actingOperator(r);
  const std::string clusterID = requirePathUUID(r, "id", "bad cluster id");
  const db::Params params{clusterID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListEnrollmentTokens, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kEnrollmentTokenFields);
}

async::Task<void> handleRevokeEnrollmentToken(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string id = requirePathUUID(r, "id", "bad token id");
  const db::Params params{id};
  // Zero affected rows covers both an unknown id and a token already used or revoked, so both
  // answer 404.
  if ((co_await s.pool().exec(r.ctx, kRevokeEnrollmentToken, params)).affected() == 0) {
    throw ClientError(404, "token not found or already used");
  }
  co_await audit(s, r, "operator", caller.ID, "noc.enrollment.revoke", "enrollment-token", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace quorvel::api::noc
