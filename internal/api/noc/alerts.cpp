// Alerts. The ingest authenticates its caller itself (a gateway credential,
// else an operator session) after validating the body, so a malformed report
// is told what is wrong even without credentials. Reports of one fingerprint
// in one datacenter share a row; silences never change one.
#include "internal/api/noc/alerts.h"

#include <optional>
#include <string>
#include <utility>

#include "internal/api/audit.h"
#include "internal/api/chains/machine_auth.h"
#include "internal/api/chains/operator_auth.h"
#include "internal/api/chains/sessions.h"
#include "internal/api/noc/acting.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/text/cut.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::noc {

namespace {

const char* const kSelectClusterDatacenter = "SELECT datacenter_id FROM clusters WHERE id = $1";
// One statement on the unique (datacenter_id, fingerprint), so concurrent
// reports of one alert end in one row. A report keeps the row's id, its first
// sighting and any acknowledgement.
const char* const kUpsertAlert =
    "INSERT INTO alerts (id, datacenter_id, cluster_id, fingerprint, severity, state, title, body, origin, "
    "first_seen_at, last_seen_at, resolved_at) "
    "VALUES ($1, $2, $3, $4, $5, $6::text, $7, $8::jsonb, $9, now(), now(), "
    "CASE WHEN $6::text = 'resolved' THEN now() END) "
    "ON CONFLICT (datacenter_id, fingerprint) DO UPDATE SET "
    "severity = EXCLUDED.severity, state = EXCLUDED.state, title = EXCLUDED.title, body = EXCLUDED.body, "
    "origin = EXCLUDED.origin, cluster_id = EXCLUDED.cluster_id, last_seen_at = now(), "
    "resolved_at = EXCLUDED.resolved_at";
// An empty filter matches all; a non-empty id that is no UUID fails the
// cast, and the list with it.
const char* const kListAlerts =
    "SELECT fingerprint, datacenter_id, cluster_id, severity, state, title, origin, first_seen_at, last_seen_at, "
    "resolved_at, assignee, acknowledged_at FROM alerts "
    "WHERE ($1::text = '' OR state = $1::text) AND ($2::text = '' OR severity = $2::text) "
    "AND ($3::text = '' OR cluster_id = NULLIF($3::text, '')::uuid) "
    "AND ($4::text = '' OR datacenter_id = NULLIF($4::text, '')::uuid) "
    "ORDER BY last_seen_at DESC LIMIT 500";
const char* const kAckAlert = "UPDATE alerts SET assignee = $2, acknowledged_at = now() WHERE fingerprint = $1";
const char* const kResolveAlert = "UPDATE alerts SET state = 'resolved', resolved_at = now() WHERE fingerprint = $1";

constexpr db::JSONField kAlertFields[] = {
    {"fingerprint", db::JSONForm::text},
    {"datacenter_id", db::JSONForm::text},
    {"cluster_id", db::JSONForm::textOrNull},
    {"severity", db::JSONForm::text},
    {"state", db::JSONForm::text},
    {"title", db::JSONForm::text},
    {"origin", db::JSONForm::text},
    {"first_seen_at", db::JSONForm::time},
    {"last_seen_at", db::JSONForm::time},
    {"resolved_at", db::JSONForm::timeOrNull},
    {"assignee", db::JSONForm::textOrNull},
    {"acknowledged_at", db::JSONForm::timeOrNull},
};

constexpr std::size_t kMaxFingerprintBytes = 200;
constexpr std::size_t kMaxTitleBytes = 300;
constexpr std::size_t kMaxOriginBytes = 120;

bool oneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// The cluster a report is filed under: the gateway credential's own, else
// the one an operator session names. Neither the global gateway token nor a
// service token is accepted: a report must come from a gateway of a known
// cluster or from a person.
async::Task<std::string> ingestCluster(Server& s, Request& r, std::string bodyClusterID) {
  const std::string token = auth::TokenFromHeader(r);
  if (!token.empty()) {
    std::optional<std::string> credentialCluster;
    auto lookup = [&]() -> async::Task<void> {
      credentialCluster = co_await chains::gatewayCredentialCluster(s, r, token);
    };
    // A failed lookup leaves the session to decide, as an unknown credential does.
    co_await bestEffort(s.logger(), "gateway credential lookup", lookup);
    if (credentialCluster) {
      // Compared as sent: a gateway names its cluster exactly as it was given.
      if (!bodyClusterID.empty() && bodyClusterID != *credentialCluster) {
        throw ClientError(403, "origin cluster mismatch");
      }
      co_return *credentialCluster;
    }
  }
  const std::optional<model::operatorIdentity> person = co_await chains::operatorFromSession(s, r);
  if (!person) throw ClientError(401, "unauthorized");
  // The cookie rides along with any request the browser sends; only the
  // cookie path needs proof that the page is ours.
  if (!chains::validOrigin(r)) throw ClientError(403, "invalid origin");
  std::optional<std::string> cluster = text::parseUUID(bodyClusterID);
  if (!cluster) throw ClientError(400, "cluster_id required for operator ingest");
  co_return *cluster;
}

async::Task<void> nocAlertTransition(Server& s, Response& w, Request& r, std::string operation) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string fingerprint = r.pathValue("fingerprint");
  if (fingerprint.empty()) throw ClientError(400, "fingerprint required");
  db::Result res;
  if (operation == "ack") {
    const db::Params params{fingerprint, recordedOperator(r, caller)};
    res = co_await s.pool().exec(r.ctx, kAckAlert, params);
  } else {
    const db::Params params{fingerprint};
    res = co_await s.pool().exec(r.ctx, kResolveAlert, params);
  }
  if (res.affected() == 0) throw ClientError(404, "alert not found");
  co_await audit(s, r, "operator", caller.ID, "noc.alert." + operation, "alert", fingerprint, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"fingerprint", fingerprint}});
}

}  // namespace

async::Task<void> handleNocAlertIngest(Server& s, Response& w, Request& r) {
  std::string clusterID, fingerprint, severity, state, title, origin;
  nlohmann::ordered_json report;
  JsonRecord body;
  body.field("cluster_id", &clusterID)
      .field("fingerprint", &fingerprint)
      .field("severity", &severity)
      .field("state", &state)
      .field("title", &title)
      .field("body", &report)
      .field("origin", &origin);
  co_await requireJSON(r, body);
  fingerprint = std::string(text::goTrimSpace(fingerprint));
  if (fingerprint.empty() || fingerprint.size() > kMaxFingerprintBytes) {
    throw ClientError(400, "fingerprint required (max 200 chars)");
  }
  if (!oneOf(severity, {"critical", "warning", "info"}))
    throw ClientError(400, "severity must be critical|warning|info");
  if (!oneOf(state, {"active", "resolved"})) throw ClientError(400, "state must be active|resolved");
  // Anything but an object would be stored as an empty one, dropping what
  // the sender meant to say.
  if (!report.is_null() && !report.is_object()) throw ClientError(400, "body must be an object");

  const std::string cluster = co_await ingestCluster(s, r, clusterID);
  std::string datacenterID;
  try {
    const db::Params params{cluster};
    db::Result row = co_await s.pool().exec(r.ctx, kSelectClusterDatacenter, params);
    if (!row.empty()) datacenterID = row.str(0, "datacenter_id");
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "alert ingest: cluster lookup");
    // Refused like an unknown cluster: nothing is stored without a datacenter.
  }
  if (datacenterID.empty()) throw ClientError(400, "unknown cluster");

  // Cut on a character boundary: the column takes valid UTF-8 only.
  title = std::string(text::firstBytes(text::goTrimSpace(title), kMaxTitleBytes));
  origin = std::string(text::firstBytes(text::goTrimSpace(origin), kMaxOriginBytes));
  // Senders put whatever they like in the body; credentials at any depth are
  // redacted before it is stored.
  const std::string stored = json::dumpText(
      sanitizeDetail(report.is_null() ? nlohmann::json::object() : nlohmann::json::parse(report.dump())));
  const db::Params params{auth::newUUID(), datacenterID, cluster, fingerprint, severity, state, title, stored, origin};
  co_await s.pool().exec(r.ctx, kUpsertAlert, params);
  writeJSON(w, 202, nlohmann::ordered_json{{"fingerprint", fingerprint}, {"state", state}});
}

async::Task<void> handleNocAlerts(Server& s, Response& w, Request& r) {
  const db::Params params{r.query("state"), r.query("severity"), r.query("cluster_id"), r.query("datacenter_id")};
  db::Result rows = co_await s.pool().exec(r.ctx, kListAlerts, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kAlertFields);
}

async::Task<void> handleNocAlertAck(Server& s, Response& w, Request& r) { co_await nocAlertTransition(s, w, r, "ack"); }

async::Task<void> handleNocAlertResolve(Server& s, Response& w, Request& r) {
  co_await nocAlertTransition(s, w, r, "resolve");
}

}  // namespace quorvel::api::noc
