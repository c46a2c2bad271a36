// Per-cluster gateway credentials. The text is shown once, in the answer that
// creates it; the database keeps only its SHA-256 digest, which the gateway
// chain and the alert ingest look up (chains::gatewayCredentialCluster).
#include "internal/api/noc/gateway_credentials.h"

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
#include "internal/text/go_text.h"

namespace quorvel::api::noc {

namespace {

const char* const kListGatewayCredentials =
    "SELECT id, name, created_at, revoked_at FROM gateway_credentials WHERE cluster_id = $1 ORDER BY created_at DESC";
const char* const kInsertGatewayCredential =
    "INSERT INTO gateway_credentials (id, cluster_id, name, token_hash) VALUES ($1, $2, $3, $4)";
const char* const kRevokeGatewayCredential =
    "UPDATE gateway_credentials SET revoked_at = now() WHERE id = $1 AND revoked_at IS NULL";

constexpr db::JSONField kGatewayCredentialFields[] = {
    {"id", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"created_at", db::JSONForm::time},
    {"revoked_at", db::JSONForm::timeOrNull},
};

constexpr const char* kGatewayCredentialPrefix = "quogw_";
// 24 random bytes, 48 hexadecimal characters: 192 bits.
constexpr std::size_t kGatewayCredentialRandomBytes = 24;
constexpr std::size_t kMinNameBytes = 2;
constexpr std::size_t kMaxNameBytes = 64;

// 23505: the name is taken in the cluster (revoked credentials keep theirs).
// 23503: the cluster does not exist; its existence is left to the reference.
bool nameTakenOrClusterUnknown(const db::Error& e) { return e.sqlstate() == "23505" || e.sqlstate() == "23503"; }

}  // namespace

async::Task<void> handleListGatewayCreds(Server& s, Response& w, Request& r) {
  const std::string clusterID = requirePathUUID(r, "id", "bad cluster id");
  const db::Params params{clusterID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListGatewayCredentials, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kGatewayCredentialFields);
}

async::Task<void> handleCreateGatewayCred(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string clusterID = requirePathUUID(r, "id", "bad cluster id");
  std::string name;
  JsonRecord body;
  body.field("name", &name);
  co_await requireJSON(r, body);
  // Trimmed for the lower bound only: the name is stored as sent.
  if (text::goTrimSpace(name).size() < kMinNameBytes || name.size() > kMaxNameBytes) {
    throw ClientError(400, "name must be 2..64 chars");
  }
  const std::string token = kGatewayCredentialPrefix + auth::randToken(kGatewayCredentialRandomBytes);
  const std::string id = auth::newUUID();
  try {
    const db::Params params{id, clusterID, name, db::bytea(auth::HashToken(token))};
    co_await s.pool().exec(r.ctx, kInsertGatewayCredential, params);
  } catch (const db::Error& e) {
    if (nameTakenOrClusterUnknown(e)) throw ClientError(409, "name taken or cluster unknown");
    throw;
  }
  nlohmann::json detail{{"name", name}};
  co_await audit(s, r, "operator", caller.ID, "noc.gateway-cred.create", "cluster", clusterID, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}, {"token", token}});
}

async::Task<void> handleRevokeGatewayCred(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string id = requirePathUUID(r, "id", "bad credential id");
  const db::Params params{id};
  if ((co_await s.pool().exec(r.ctx, kRevokeGatewayCredential, params)).affected() == 0) {
    throw ClientError(404, "credential not found or already revoked");
  }
  co_await audit(s, r, "operator", caller.ID, "noc.gateway-cred.revoke", "gateway-credential", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace quorvel::api::noc
