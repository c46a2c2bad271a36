// Operational governance records: restore drills and service-level
// objectives. This server neither runs drills nor enforces objectives; it
// keeps the evidence and computes each objective's status from the gateway
// traffic samples when asked.
#include "internal/api/noc/gov.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::noc {

namespace {

// ---- restore drills ----

const char* const kInsertRestore =
    "INSERT INTO restore_validations (id, kind, resource_id, success, duration_s, note, created_by) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// The kind filter compares as text, so an empty kind lists every drill and an unknown one lists
// none. The LEFT JOIN keeps a drill whose created_by matches no operator, with an empty by; at
// most the newest 100 come back.
const char* const kListRestores =
    "SELECT r.id, r.kind, r.resource_id, r.success, r.duration_s, r.note, COALESCE(o.email, '') AS by, "
    "r.created_at AS at FROM restore_validations r LEFT JOIN operators o ON o.id = r.created_by "
    "WHERE ($1::text = '' OR r.kind = $1::text) ORDER BY r.created_at DESC LIMIT 100";

// One member per query column, in this order; by and at are the aliases kListRestores gives those
// columns, so renaming either side breaks the match.
constexpr db::JSONField kRestoreFields[] = {
    {"id", db::JSONForm::text},
    {"kind", db::JSONForm::text},
    {"resource_id", db::JSONForm::text},
    {"success", db::JSONForm::boolean},
    {"duration_s", db::JSONForm::integer},
    {"note", db::JSONForm::text},
    {"by", db::JSONForm::text},
    {"at", db::JSONForm::time},
};

// One day in seconds: duration_s may run from 0 to 86400, both ends accepted.
constexpr int64_t kMaxDrillSeconds = 86400;

// The only kinds a drill may record; the 400 message in handleCreateRestore lists the same four.
bool isDrillKind(const std::string& kind) {
  return kind == "database" || kind == "cache" || kind == "secrets" || kind == "control-plane";
}

// ---- service-level objectives ----

const char* const kInsertSLO =
    "INSERT INTO slos (id, datacenter_id, name, target, window_days, created_by) "
    "VALUES ($1, $2, $3, $4::numeric, $5, $6)";
// An empty filter lists all; one that is no UUID fails the cast, and the list
// with it.
const char* const kListSLOs =
    "SELECT s.id, s.name, d.slug AS datacenter, s.target::float8 AS target, s.window_days, s.datacenter_id "
    "FROM slos s "
    "JOIN datacenters d ON d.id = s.datacenter_id "
    "WHERE ($1::text = '' OR s.datacenter_id = NULLIF($1::text, '')::uuid) ORDER BY d.slug, s.name";

// Every counter sum an objective's status needs, in one pass over the
// datacenter's samples: per application the largest minus the smallest value
// of each counter after now minus each window (boundary excluded), summed over
// the applications. An application without samples in a window adds nothing
// to it (its difference is NULL). $2 is the objective's whole window; the
// rows read are those of the widest window of all.
const char* const kSelectSLOWindowSums =
    "SELECT COALESCE(sum(whole_req), 0) AS whole_req, COALESCE(sum(whole_err), 0) AS whole_err, "
    "COALESCE(sum(req_4320), 0) AS req_4320, COALESCE(sum(err_4320), 0) AS err_4320, "
    "COALESCE(sum(req_360), 0) AS req_360, COALESCE(sum(err_360), 0) AS err_360, "
    "COALESCE(sum(req_60), 0) AS req_60, COALESCE(sum(err_60), 0) AS err_60, "
    "COALESCE(sum(req_30), 0) AS req_30, COALESCE(sum(err_30), 0) AS err_30, "
    "COALESCE(sum(req_5), 0) AS req_5, COALESCE(sum(err_5), 0) AS err_5 FROM ("
    " SELECT"
    "  max(m.requests) FILTER (WHERE m.ts > now() - $2::interval)"
    "   - min(m.requests) FILTER (WHERE m.ts > now() - $2::interval) AS whole_req,"
    "  max(m.errors) FILTER (WHERE m.ts > now() - $2::interval)"
    "   - min(m.errors) FILTER (WHERE m.ts > now() - $2::interval) AS whole_err,"
    "  max(m.requests) FILTER (WHERE m.ts > now() - interval '4320 minutes')"
    "   - min(m.requests) FILTER (WHERE m.ts > now() - interval '4320 minutes') AS req_4320,"
    "  max(m.errors) FILTER (WHERE m.ts > now() - interval '4320 minutes')"
    "   - min(m.errors) FILTER (WHERE m.ts > now() - interval '4320 minutes') AS err_4320,"
    "  max(m.requests) FILTER (WHERE m.ts > now() - interval '360 minutes')"
    "   - min(m.requests) FILTER (WHERE m.ts > now() - interval '360 minutes') AS req_360,"
    "  max(m.errors) FILTER (WHERE m.ts > now() - interval '360 minutes')"
    "   - min(m.errors) FILTER (WHERE m.ts > now() - interval '360 minutes') AS err_360,"
    "  max(m.requests) FILTER (WHERE m.ts > now() - interval '60 minutes')"
    "   - min(m.requests) FILTER (WHERE m.ts > now() - interval '60 minutes') AS req_60,"
    "  max(m.errors) FILTER (WHERE m.ts > now() - interval '60 minutes')"
    "   - min(m.errors) FILTER (WHERE m.ts > now() - interval '60 minutes') AS err_60,"
    "  max(m.requests) FILTER (WHERE m.ts > now() - interval '30 minutes')"
    "   - min(m.requests) FILTER (WHERE m.ts > now() - interval '30 minutes') AS req_30,"
    "  max(m.errors) FILTER (WHERE m.ts > now() - interval '30 minutes')"
    "   - min(m.errors) FILTER (WHERE m.ts > now() - interval '30 minutes') AS err_30,"
    "  max(m.requests) FILTER (WHERE m.ts > now() - interval '5 minutes')"
    "   - min(m.requests) FILTER (WHERE m.ts > now() - interval '5 minutes') AS req_5,"
    "  max(m.errors) FILTER (WHERE m.ts > now() - interval '5 minutes')"
    "   - min(m.errors) FILTER (WHERE m.ts > now() - interval '5 minutes') AS err_5"
    " FROM app_metrics m JOIN apps a ON a.id = m.app_id JOIN clusters c ON c.id = a.cluster_id"
    " WHERE c.datacenter_id = $1 AND m.ts > now() - GREATEST($2::interval, interval '4320 minutes')"
    " GROUP BY m.app_id) per_app";

// Checked on the name as sent, in bytes, so 80 ASCII characters pass but fewer multi-byte
// characters may not.
constexpr std::size_t kMaxSLONameBytes = 80;

// Requests and errors counted over one window.
struct WindowSums {
  long long requests = 0;
  long long errors = 0;
};

// The sums of one objective's windows, in the query's column order.
struct SLOWindowSums {
  // Named by window length in minutes: 4320 is three days and 360 six hours; whole is the
  // objective's own 7, 30 or 90 days.
  WindowSums whole, min4320, min360, min60, min30, min5;
};

// What sloStatus computes: the object keys from budget to burn_3d.
struct SLOStatus {
  // The share of requests allowed to fail, 1 - target: a target of 0.999 gives 0.001.
  double budget = 0;
  long long windowRequests = 0;
  long long windowErrors = 0;
  // Errors ÷ requests ÷ budget over the whole window, empty when the window saw no requests; at 1
  // the errors match the whole budget.
  std::optional<double> budgetConsumed;
  std::optional<double> burn1h, burn6h, burn3d;
};

// A pair's burn rate: the average of the long and the short window's, each
// errors ÷ requests ÷ budget in that order; none unless both windows saw
// requests and both rates are above 0.
std::optional<double> burnRate(const WindowSums& longWindow, const WindowSums& shortWindow, double budget) {
  // Guards the divisions below: a window with no requests yields none rather than dividing by
  // zero.
  if (longWindow.requests <= 0 || shortWindow.requests <= 0) return std::nullopt;
  double longBurn = static_cast<double>(longWindow.errors) / static_cast<double>(longWindow.requests) / budget;
  double shortBurn = static_cast<double>(shortWindow.errors) / static_cast<double>(shortWindow.requests) / budget;
  // So a pair in which either window saw no errors reports none, not 0.
  if (longBurn <= 0 || shortBurn <= 0) return std::nullopt;
  // Example with budget 0.001: 200 errors in 100000 requests over the long window burn 2, 40
  // errors in 10000 over the short one burn 4, and the pair reports 3.
  return (longBurn + shortBurn) * 0.5;
}

// The window sums of one datacenter and window; zero sums when the query
// fails, so one unreadable objective never fails the list.
async::Task<SLOWindowSums> sloWindowSums(Server& s, ctx::Ctx c, std::string datacenterID, int64_t windowDays) {
  // Starts at zero, which is also what an objective without samples reads.
  SLOWindowSums sums;
  auto read = [&]() -> async::Task<void> {
    // The window as minutes: 30 days becomes 43200 minutes, which the query casts to an interval.
    const db::Params params{datacenterID, std::to_string(windowDays * 1440) + " minutes"};
    // The outer sums with COALESCE make the query return a row of zeros even when no application
    // has samples.
    db::Result row = co_await s.pool().queryRow(c, kSelectSLOWindowSums, params);
    struct WindowColumns {
      WindowSums* sums;
      const char* requests;
      const char* errors;
    };
    // Each entry pairs a field with its two column names; the names must match the aliases of
    // kSelectSLOWindowSums, since they are read by name.
    const std::array<WindowColumns, 6> windows{{{&sums.whole, "whole_req", "whole_err"},
                                                {&sums.min4320, "req_4320", "err_4320"},
                                                {&sums.min360, "req_360", "err_360"},
                                                {&sums.min60, "req_60", "err_60"},
                                                {&sums.min30, "req_30", "err_30"},
                                                {&sums.min5, "req_5", "err_5"}}};
    for (const WindowColumns& w : windows) {
      // Only row 0 exists; each value is read by column name.
      w.sums->requests = row.i64(0, w.requests);
      w.sums->errors = row.i64(0, w.errors);
    }
  };
  // read fills the windows one by one, so a failure part way could leave some of them set.
  // Resetting makes a failed objective read all zeros, and therefore show no consumption and no
  // burn rates.
  if (!co_await bestEffort(s.logger(), "objective window sums", read)) sums = SLOWindowSums{};
  co_return sums;
}

// Pure arithmetic on sums already read. Example: target 0.999 with 50 errors in 100000 requests
// over the whole window gives budget 0.001 and budget_consumed 0.5.
SLOStatus sloStatus(const SLOWindowSums& sums, double target) {
  SLOStatus st;
  st.budget = 1 - target;
  st.windowRequests = sums.whole.requests;
  st.windowErrors = sums.whole.errors;
  if (st.windowRequests > 0) {
    st.budgetConsumed = static_cast<double>(st.windowErrors) / static_cast<double>(st.windowRequests) / st.budget;
  }
  // Each burn rate pairs a long window with a short one: one hour with five minutes here, and
  // below six hours with thirty minutes and three days with six hours.
  st.burn1h = burnRate(sums.min60, sums.min5, st.budget);
  st.burn6h = burnRate(sums.min360, sums.min30, st.budget);
  st.burn3d = burnRate(sums.min4320, sums.min360, st.budget);
  return st;
}

// One objective as listed: the row's values plus a status that is computed before any output is
// written.
struct SLOEntry {
  std::string id, name, datacenter;
  double target = 0;
  long long windowDays = 0;
  SLOStatus status;
};

// Writes the value after a key that is already written, or null when there is none.
void writeOptional(json::Writer& j, const std::optional<double>& v) {
  if (v) {
    j.number(*v);
  } else {
    j.null();
  }
}

// Emits the objects with their members in the order fixed below. The entries are complete before
// this starts, so no query runs while the body streams.
async::Task<void> writeSLOs(http::JSONStream& out, const std::vector<SLOEntry>& entries) {
  json::Writer& j = out.json();
  j.beginArray();
  for (const SLOEntry& e : entries) {
    j.beginObject();
    j.key("id").string(e.id);
    j.key("name").string(e.name);
    j.key("datacenter").string(e.datacenter);
    j.key("target").number(e.target);
    j.key("window_days").number(e.windowDays);
    j.key("budget").number(e.status.budget);
    j.key("window_requests").number(e.status.windowRequests);
    j.key("window_errors").number(e.status.windowErrors);
    writeOptional(j.key("budget_consumed"), e.status.budgetConsumed);
    writeOptional(j.key("burn_1h"), e.status.burn1h);
    writeOptional(j.key("burn_6h"), e.status.burn6h);
    writeOptional(j.key("burn_3d"), e.status.burn3d);
    j.endObject();
    // Flushes between objects once the buffer is full, which keeps the buffered text from growing
    // with the whole list.
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

}  // namespace

// ---- restore drills ----

async::Task<void> handleCreateRestore(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  std::string kind, resourceID, note;
  bool success = false;
  int64_t durationS = 0;
  JsonRecord body;
  body.field("kind", &kind)
      .field("resource_id", &resourceID)
      .field("success", &success)
      .field("duration_s", &durationS)
      .field("note", &note);
  co_await requireJSON(r, body);
  // Checked only after the whole body has parsed; resource_id and note go to the database as sent,
  // without checks.
  if (!isDrillKind(kind)) throw ClientError(400, "kind must be database|cache|secrets|control-plane");
  if (durationS < 0 || durationS > kMaxDrillSeconds) throw ClientError(400, "bad duration_s");
  const std::string id = auth::newUUID();
  const db::Params params{
      id, kind, resourceID, success, static_cast<long long>(durationS), note, recordedOperator(r, caller)};
  // A database failure here is not caught and leaves no audit record, because the audit runs only
  // after the insert.
  co_await s.pool().exec(r.ctx, kInsertRestore, params);
  nlohmann::json detail{{"kind", kind}, {"success", success}};
  co_await audit(s, r, "operator", caller.ID, "noc.restore.record", "restore", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
}

async::Task<void> handleListRestores(Server& s, Response& w, Request& r) {
  const db::Params params{r.query("kind")};
  db::Result rows = co_await s.pool().exec(r.ctx, kListRestores, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kRestoreFields);
}

// ---- service-level objectives ----

async::Task<void> handleCreateSLO(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  std::string datacenter, name;
  double target = 0;
  int64_t windowDays = 0;
  JsonRecord body;
  body.field("datacenter_id", &datacenter)
      .field("name", &name)
      .field("target", &target)
      .field("window_days", &windowDays);
  co_await requireJSON(r, body);
  // The id bound below is parseUUID's result, not the text that was sent.
  const std::optional<std::string> datacenterID = text::parseUUID(datacenter);
  if (!datacenterID) throw ClientError(400, "bad datacenter_id");
  // Emptiness is judged on the trimmed name, and length on the name as sent and stored.
  if (text::goTrimSpace(name).empty() || name.size() > kMaxSLONameBytes)
    throw ClientError(400, "name required (max 80)");
  // Written as a negation so that a NaN target, for which both comparisons are false, is refused
  // too.
  if (!(target > 0 && target < 1)) throw ClientError(400, "target must be 0 < t < 1 (e.g. 0.999)");
  // Only these three window lengths are accepted; sloWindowSums turns the chosen one into minutes.
  if (windowDays != 7 && windowDays != 30 && windowDays != 90) throw ClientError(400, "window_days must be 7|30|90");
  const std::string id = auth::newUUID();
  try {
    // The shortest text that reads back as the same double, so 0.999 is
    // stored as 0.999 and not as its binary expansion.
    const db::Params params{id,
                            *datacenterID,
                            name,
                            nlohmann::json(target).dump(),
                            static_cast<long long>(windowDays),
                            recordedOperator(r, caller)};
    co_await s.pool().exec(r.ctx, kInsertSLO, params);
  } catch (const db::Error& e) {
    // 23505: the name is taken in that datacenter; 23503: no such datacenter.
    if (e.sqlstate() == "23505" || e.sqlstate() == "23503") {
      // Either failure answers the same 409; any other database error is rethrown as it is.
      throw ClientError(409, "SLO name taken or datacenter unknown");
    }
    throw;
  }
  nlohmann::json detail{{"target", target}, {"window_days", windowDays}};
  co_await audit(s, r, "operator", caller.ID, "noc.slo.create", "slo", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
}

async::Task<void> handleListSLOs(Server& s, Response& w, Request& r) {
  const db::Params params{r.query("datacenter_id")};
  db::Result rows = co_await s.pool().exec(r.ctx, kListSLOs, params);
  std::vector<SLOEntry> entries;
  // Each row yields exactly one entry.
  entries.reserve(static_cast<std::size_t>(rows.rows()));
  // Objectives of one datacenter and window read the same samples: their sums
  // are read once per list.
  std::map<std::pair<std::string, long long>, SLOWindowSums> sumsOf;
  // Columns are resolved by name once; the row loop then reads by index.
  const int idCol = rows.column("id"), nameCol = rows.column("name"), datacenterCol = rows.column("datacenter"),
            targetCol = rows.column("target"), windowCol = rows.column("window_days"),
            datacenterIDCol = rows.column("datacenter_id");
  for (int i = 0; i < rows.rows(); ++i) {
    SLOEntry e{rows.str(i, idCol),      rows.str(i, nameCol),  rows.str(i, datacenterCol),
               rows.f64(i, targetCol), rows.i64(i, windowCol), {}};
    // Objectives share sums only when both the datacenter id and the window length match.
    const std::pair<std::string, long long> key{rows.str(i, datacenterIDCol), e.windowDays};
    auto found = sumsOf.find(key);
    if (found == sumsOf.end()) {
      // Sums are read one pair at a time, in row order. Example: three 30-day objectives and one
      // 7-day objective in one datacenter make two queries.
      SLOWindowSums sums = co_await sloWindowSums(s, r.ctx, key.first, key.second);
      found = sumsOf.emplace(key, sums).first;
    }
    // Shared sums are judged against each objective's own target, so two objectives over the same
    // samples can differ in budget and burn.
    e.status = sloStatus(found->second, e.target);
    entries.push_back(std::move(e));
  }
  // The write function holds the list through shared ownership, so copying the function does not
  // copy the entries.
  auto list = std::make_shared<const std::vector<SLOEntry>>(std::move(entries));
  const JSONWrite write = [list](http::JSONStream& out) { return writeSLOs(out, *list); };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::noc
