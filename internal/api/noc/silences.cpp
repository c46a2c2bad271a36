// Alert silences. The fleet view hands the silences in force to the console,
// which marks what they match; this file only records them.
#include "internal/api/noc/silences.h"

#include <cstdint>
#include <optional>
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

// The expiry is the database's clock, as the list and the fleet view compare
// it with the database's clock. Scopes are not checked against each other.
const char* const kInsertSilence =
    "INSERT INTO alert_silences (id, datacenter_id, cluster_id, fingerprint, reason, created_by, expires_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, now() + make_interval(mins => $7::int))";
// Records alert silences: creation checks the duration, the reason and that at least one scope is
// given, then stores an expiry computed on the database clock. The list returns only silences
// still in force, and deletion removes a row outright. Each create and delete resolves the acting
// operator and is audited after its write.
const char* const kListSilences =
    "SELECT s.id, s.datacenter_id, s.cluster_id, s.fingerprint, s.reason, COALESCE(o.email, '') AS created_by, "
    "s.created_at, s.expires_at FROM alert_silences s LEFT JOIN operators o ON o.id = s.created_by "
    "WHERE s.expires_at > now() ORDER BY s.expires_at";
const char* const kDeleteSilence = "DELETE FROM alert_silences WHERE id = $1";

// The order and JSON form of each column for writeRowsJSON; the two scope ids may be null, since
// either can be absent.
constexpr db::JSONField kSilenceFields[] = {
    {"id", db::JSONForm::text},
    {"datacenter_id", db::JSONForm::textOrNull},
    {"cluster_id", db::JSONForm::textOrNull},
    {"fingerprint", db::JSONForm::text},
    {"reason", db::JSONForm::text},
    {"created_by", db::JSONForm::text},
    {"created_at", db::JSONForm::time},
    {"expires_at", db::JSONForm::time},
};

// Together with the maximum, a silence lasts from 5 minutes up to 1440 minutes, that is 24 hours.
constexpr int64_t kMinSilenceMinutes = 5;
constexpr int64_t kMaxSilenceMinutes = 1440;

}  // namespace

async::Task<void> handleCreateSilence(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  std::string datacenter, cluster, fingerprint, reason;
  int64_t minutes = 0;
  JsonRecord body;
  body.field("datacenter_id", &datacenter)
      .field("cluster_id", &cluster)
      .field("fingerprint", &fingerprint)
      .field("minutes", &minutes)
      .field("reason", &reason);
  co_await requireJSON(r, body);
  // minutes starts at 0, so a body without it fails this check.
  if (minutes < kMinSilenceMinutes || minutes > kMaxSilenceMinutes) throw ClientError(400, "minutes must be 5..1440");
  // Only blankness is checked; the reason is stored as sent, untrimmed.
  if (text::goTrimSpace(reason).empty()) throw ClientError(400, "reason required");
  const std::optional<std::string> datacenterID = optionalUUID(datacenter, "bad datacenter_id");
  const std::optional<std::string> clusterID = optionalUUID(cluster, "bad cluster_id");
  // A blank fingerprint counts as no scope here, yet it is stored as given.
  if (!datacenterID && !clusterID && text::goTrimSpace(fingerprint).empty()) {
    throw ClientError(400, "scope required (datacenter, cluster or fingerprint)");
  }
  const std::string id = auth::newUUID();
  // A datacenter or cluster that does not exist fails the reference: 500.
  const db::Params params{
      id, datacenterID, clusterID, fingerprint, reason, recordedOperator(r, caller), static_cast<long long>(minutes)};
  // With minutes 90, expires_at is the database's now() plus 90 minutes.
  co_await s.pool().exec(r.ctx, kInsertSilence, params);
  nlohmann::json detail{{"minutes", minutes}, {"reason", reason}};
  co_await audit(s, r, "operator", caller.ID, "noc.silence.create", "silence", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
}

async::Task<void> handleListSilences(Server& s, Response& w, Request& r) {
  // Expired rows are filtered out and the soonest expiry comes first; a creator with no operators
  // row shows as an empty string.
  db::Result rows = co_await s.pool().exec(r.ctx, kListSilences);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kSilenceFields);
}

async::Task<void> handleDeleteSilence(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string id = requirePathUUID(r, "id", "bad silence id");
  const db::Params params{id};
  // The delete ignores expiry, so a silence that has expired but is still stored can be deleted;
  // an unknown id gives 404 and no audit.
  if ((co_await s.pool().exec(r.ctx, kDeleteSilence, params)).affected() == 0) {
    throw ClientError(404, "silence not found");
  }
  co_await audit(s, r, "operator", caller.ID, "noc.silence.delete", "silence", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace quorvel::api::noc
