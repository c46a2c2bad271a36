// Rollouts. Every change of a rollout takes its row first (an advance holds
// it for the whole batch), so two operators acting at once never issue a
// batch twice or revive a finished rollout, and each issued task carries its
// rollout's id, so ending one rollout touches no other rollout's tasks.
#include "internal/api/noc/releases/rollouts.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/noc/releases/rollout_helpers.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/json.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::noc::releases {

namespace {

// Only component and version are needed, and both are copied into the strategy. This read runs
// outside the create transaction.
const char* const kSelectReleaseName = "SELECT component, version FROM releases WHERE id = $1";
// The cluster's datacenter, and its hosts that take tasks now or after a drain.
const char* const kSelectClusterHosts =
    "SELECT c.datacenter_id, n.id AS node_id FROM clusters c "
    "LEFT JOIN nodes n ON n.cluster_id = c.id AND n.status IN ('ready', 'draining') "
    "WHERE c.id = $1 ORDER BY n.hostname";
// An id with no node row returns nothing, and a node with no cluster joins no datacenter. In
// either case create finds no matching datacenter and rejects the host.
const char* const kSelectHostDatacenters =
    "SELECT n.id AS node_id, c.datacenter_id FROM nodes n LEFT JOIN clusters c ON c.id = n.cluster_id "
    "WHERE n.id = ANY($1::uuid[])";
// Every rollout starts in 'planned'. Its targets are stored twice: once in the targets column and
// once inside the progress document.
const char* const kInsertRollout =
    "INSERT INTO rollouts (id, release_id, datacenter_id, strategy, state, targets, progress, created_by) "
    "VALUES ($1, $2, $3, $4::jsonb, 'planned', $5::jsonb, $6::jsonb, $7)";
// Every target gets the desired version at plan time, in the same transaction as the rollout row,
// before any task exists.
const char* const kSetVersionDesired = "UPDATE nodes SET version_desired = $2 WHERE id = ANY($1::uuid[])";

// FOR UPDATE OF r locks only the rollout row, not the release. An advance holds this lock until it
// commits, so concurrent advances, pauses and endings on the same rollout run one after another.
const char* const kLockRolloutRelease =
    "SELECT r.state, r.strategy::text AS strategy, r.progress::text AS progress, rel.component, rel.version, "
    "rel.sha256, rel.bytes, "
    "rel.artifact_uri, rel.signature, rel.signing_key_id, rel.protocol_min, rel.protocol_max "
    "FROM rollouts r JOIN releases rel ON rel.id = r.release_id WHERE r.id = $1 FOR UPDATE OF r";
// Creates one pending task per id in the array, all sharing one payload and tagged with the
// rollout id. The affected-row count is the number of tasks issued.
const char* const kInsertBatch =
    "INSERT INTO tasks (id, node_id, type, payload, status, rollout_id) "
    "SELECT gen_random_uuid(), h, 'update_component', $2::jsonb, 'pending', $3::uuid FROM unnest($1::uuid[]) AS h";

const char* const kLockRolloutState = "SELECT state FROM rollouts WHERE id = $1 FOR UPDATE";
// Only tasks still 'pending' fail. Tasks an agent has already moved on from pending are left as
// they are.
const char* const kFailRolloutTasks =
    "UPDATE tasks SET status = 'failed', error = $2, finished_at = now() "
    "WHERE rollout_id = $1 AND type = 'update_component' AND status = 'pending'";

const char* const kListRollouts =
    "SELECT r.id, r.release_id, r.datacenter_id, rel.component, rel.version, r.state, r.strategy::text AS strategy, "
    "r.progress::text AS progress, r.pause_reason, r.created_at, r.updated_at "
    "FROM rollouts r JOIN releases rel ON rel.id = r.release_id ORDER BY r.created_at DESC LIMIT 100";
const char* const kSelectObserved = "SELECT id, version_observed FROM nodes WHERE id = ANY($1::uuid[])";

// The head and tail field lists surround the hand-written progress and observed objects, giving
// each listed rollout the key order head, progress, observed, tail.
constexpr db::JSONField kRolloutHead[] = {
    {"id", db::JSONForm::text},
    {"release_id", db::JSONForm::text},
    {"datacenter_id", db::JSONForm::text},
    {"component", db::JSONForm::text},
    {"version", db::JSONForm::text},
    {"state", db::JSONForm::text},
    {"strategy", db::JSONForm::document},
};
constexpr db::JSONField kRolloutTail[] = {
    {"pause_reason", db::JSONForm::text},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};

const char* const kErrNotFound = "rollout not found";
const char* const kNoSuffix = "";

// paused and failed are not terminal. Every action may still act on them, and advance resumes them
// as rolling.
bool isTerminal(std::string_view state) {
  return state == "succeeded" || state == "cancelled" || state == "rolled_back";
}

// For example, a rollback of a cancelled rollout answers 409 "rollout is terminal (cancelled);
// plan a new rollout to revert".
ClientError terminalError(const std::string& state, std::string_view suffix = "") {
  return ClientError(409, "rollout is terminal (" + state + ")" + std::string(suffix));
}

// The rollout's state under a row lock, or 404; terminal states refused
// with the suffix after the state.
async::Task<std::string> lockLiveRollout(db::Tx& tx, const std::string& id, const char* terminalSuffix) {
  const db::Params params{id};
  db::Result row = co_await tx.exec(kLockRolloutState, params);
  if (row.empty()) throw ClientError(404, kErrNotFound);
  std::string state = row.str(0, "state");
  if (isTerminal(state)) throw terminalError(state, terminalSuffix);
  co_return state;
}

// How cancel and rollback end a rollout.
struct Ending {
  // The state is written to the rollout, the reason becomes its pause_reason, taskError goes on
  // each failed pending task, terminalSuffix follows the state in the 409, and action names the
  // audit event.
  const char* state;
  const char* reason;
  const char* taskError;
  const char* terminalSuffix;
  const char* action;
};
constexpr Ending kCancel{"cancelled", "cancelled by operator", "rollout cancelled", "", "noc.rollout.cancel"};
constexpr Ending kRollback{"rolled_back", "rolled back by operator; re-deploy previous release via new rollout",
                           "rollout rolled back", "; plan a new rollout to revert", "noc.rollout.rollback"};

// The rollout ends in the state, and its tasks that no agent has claimed
// yet fail with the task error, in one transaction.
async::Task<void> endRollout(Server& s, Response& w, Request& r, const Ending& how) {
  // The rollout row is locked before its tasks are touched. An advance already holding the lock
  // therefore commits its batch first, and those new pending tasks are then failed too.
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string& actor = caller.ID;
  const std::string id = requirePathUUID(r, "id", "bad rollout id");
  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    co_await lockLiveRollout(tx, id, how.terminalSuffix);
    const db::Params tasks{id, how.taskError};
    co_await tx.exec(kFailRolloutTasks, tasks);
    co_await setRolloutState(tx, id, how.state, how.reason);
    co_await tx.commit();
  }
  // The audit runs after the commit, so a refused or failed ending records nothing.
  co_await audit(s, r, "operator", actor, how.action, "rollout", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"state", how.state}});
}

// The next state and batch length of an advance from a state that is not
// terminal (paused and failed read as rolling).
std::pair<std::string, int64_t> nextStep(const std::string& state, const rolloutStrategyT& strategy) {
  // The canary batch happens only on the first advance from planned. With canaryCount 2 and
  // batchSize 5, the first advance issues 2 as "canary" and the next issues 5 as "rolling",
  // because "canary" falls through to the last line. Planned with canaryCount 0 goes straight to
  // rolling.
  if (state == "planned" && strategy.canaryCount > 0) return {"canary", strategy.canaryCount};
  if (state == "prechecking" || state == "downloading" || state == "verifying") return {state, strategy.batchSize};
  return {"rolling", strategy.batchSize};
}

// Whether an issued host has not reported its update as done. A target
// that is no host id got no task and has nothing to report.
bool awaitingReports(const rolloutProgressT& progress) {
  // Done entries are canonicalized through parseUUID, so a host reported in another spelling still
  // matches its canonical target.
  std::unordered_set<std::string> done;
  for (const std::string& host : progress.done) {
    if (auto canonical = text::parseUUID(host)) done.insert(*canonical);
  }
  std::unordered_set<std::string> pending(progress.pending.begin(), progress.pending.end());
  for (const std::string& target : progress.targets) {
    // Pending targets have no task yet, so no report is awaited from them.
    if (pending.count(target)) continue;
    auto canonical = text::parseUUID(target);
    // A target that does not parse as a UUID never counts as awaiting.
    if (canonical && !done.count(*canonical)) return true;
  }
  return false;
}

// What the list writes beside each rollout's row: its progress and the
// versions its hosts report.
struct RolloutExtras {
  std::vector<rolloutProgressT> progress;  // per row
  std::unordered_map<std::string, std::string> observed;
};

// progress[i] belongs to row i, because handleListRollouts builds the vector in row order. The
// stream is flushed between rollouts whenever its buffer is full.
async::Task<void> writeRollouts(http::JSONStream& out, const db::Result& rows, const RolloutExtras& extras) {
  const std::vector<rolloutProgressT>& progress = extras.progress;
  const std::unordered_map<std::string, std::string>& observed = extras.observed;
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    const rolloutProgressT& p = progress[i];
    j.beginObject();
    db::writeFields(j, rows, i, kRolloutHead);
    j.key("progress").beginObject();
    for (const auto& [key, list] : {std::pair{"targets", &p.targets}, std::pair{"done", &p.done},
                                    std::pair{"failed", &p.failed}, std::pair{"pending", &p.pending}}) {
      j.key(key).beginArray();
      for (const std::string& host : *list) j.string(host);
      j.endArray();
    }
    j.key("batches").number(p.batches);
    j.endObject();
    j.key("observed").beginObject();
    std::unordered_set<std::string> written;
    for (const std::string& target : p.targets) {
      auto canonical = text::parseUUID(target);
      // Targets that are not UUIDs, and repeats of one host, are skipped, so each host appears at
      // most once as a key.
      if (!canonical || !written.insert(*canonical).second) continue;
      auto it = observed.find(*canonical);
      // A host with no observed version, or any host when the lookup failed, gets no key.
      if (it != observed.end()) j.key(*canonical).string(it->second);
    }
    j.endObject();
    db::writeFields(j, rows, i, kRolloutTail);
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

}  // namespace

// Resolves the release, gathers targets from the named hosts and clusters, checks that every
// target lies in the datacenter, and clamps the strategy. It then stores the rollout and the
// desired versions in one transaction.
async::Task<void> handleCreateRollout(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string& actor = caller.ID;
  std::string releaseText, datacenterText;
  std::vector<std::string> hostIDs, clusterIDs;
  int64_t batchSize = 0, canaryCount = 0;
  JsonRecord body;
  body.field("release_id", &releaseText)
      .field("datacenter_id", &datacenterText)
      .field("host_ids", &hostIDs)
      .field("cluster_ids", &clusterIDs)
      .field("batch_size", &batchSize)
      .field("canary_count", &canaryCount);
  co_await requireJSON(r, body);

  const auto releaseID = text::parseUUID(releaseText);
  if (!releaseID) throw ClientError(400, "bad release_id");
  const auto datacenterID = text::parseUUID(datacenterText);
  if (!datacenterID) throw ClientError(400, "bad datacenter_id");

  const db::Params byRelease{*releaseID};
  db::Result release = co_await s.pool().exec(r.ctx, kSelectReleaseName, byRelease);
  if (release.empty()) throw ClientError(404, "release not found");
  const std::string component = release.str(0, "component"), version = release.str(0, "version");

  // The targets in the order they were named; one host spelled two ways is
  // one target.
  std::vector<std::string> targets;
  // parseUUID returns canonical text, so two spellings of one host collapse into one target here.
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& host) {
    if (seen.insert(host).second) targets.push_back(host);
  };
  for (const std::string& h : hostIDs) {
    auto host = text::parseUUID(h);
    if (!host) throw ClientError(400, "bad host id");
    add(*host);
  }
  // Because nodes are LEFT JOINed, a cluster with no ready or draining node still returns one row
  // with a null node_id. An empty result therefore means the cluster does not exist.
  for (const std::string& c : clusterIDs) {
    auto cluster = text::parseUUID(c);
    if (!cluster) throw ClientError(400, "bad cluster id");
    const db::Params byCluster{*cluster};
    db::Result hosts = co_await s.pool().exec(r.ctx, kSelectClusterHosts, byCluster);
    if (hosts.empty() || hosts.str(0, "datacenter_id") != *datacenterID) {
      throw ClientError(400, "cluster not in this datacenter");
    }
    const int nodeCol = hosts.column("node_id");
    for (int i = 0; i < hosts.rows(); ++i) {
      if (!hosts.isNull(i, nodeCol)) add(hosts.str(i, nodeCol));
    }
  }
  // Both directly named hosts and cluster members are checked against the datacenter in one query.
  if (!targets.empty()) {
    const db::Params byHosts{uuidArray(targets)};
    db::Result placed = co_await s.pool().exec(r.ctx, kSelectHostDatacenters, byHosts);
    std::unordered_map<std::string, std::string> datacenterOf;
    const int nodeCol = placed.column("node_id"), datacenterCol = placed.column("datacenter_id");
    for (int i = 0; i < placed.rows(); ++i) datacenterOf[placed.str(i, nodeCol)] = placed.str(i, datacenterCol);
    for (const std::string& host : targets) {
      auto it = datacenterOf.find(host);
      if (it == datacenterOf.end() || it->second != *datacenterID) {
        throw ClientError(400, "host not in this datacenter: " + host);
      }
    }
  }
  // This comes after the cluster checks. For example, a cluster with no eligible node and no host
  // ids ends here.
  if (targets.empty()) throw ClientError(400, "no targets");

  const int64_t n = static_cast<int64_t>(targets.size());
  // With 3 targets, batch_size 0 becomes 1 and batch_size 10 becomes 3. An out-of-range
  // canary_count such as -1 or 4 becomes 0, which disables the canary rather than clamping it.
  if (batchSize < 1) batchSize = 1;
  if (batchSize > n) batchSize = n;
  if (canaryCount < 0 || canaryCount > n) canaryCount = 0;
  const rolloutStrategyT strategy{batchSize, canaryCount, component, version};
  rolloutProgressT progress;
  progress.targets = targets;
  // pending starts as every target in order, and each advance consumes it from the front.
  progress.pending = targets;

  const std::string id = auth::newUUID();
  const std::optional<std::string> createdBy = recordedOperator(r, caller);
  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    const db::Params row{id,
                         *releaseID,
                         *datacenterID,
                         strategyDocument(strategy),
                         json::dumpText(nlohmann::ordered_json(targets)),
                         progressDocument(progress),
                         createdBy};
    co_await tx.exec(kInsertRollout, row);
    const db::Params desired{uuidArray(targets), version};
    // Only hosts that parse as UUIDs reach here, so uuidArray needs no quoting.
    co_await tx.exec(kSetVersionDesired, desired);
    co_await tx.commit();
  }
  nlohmann::json detail{{"component", component}, {"version", version}, {"targets", n}};
  co_await audit(s, r, "operator", actor, "noc.rollout.plan", "rollout", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}, {"targets", n}});
}

async::Task<void> handleAdvanceRollout(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string& actor = caller.ID;
  const std::string id = requirePathUUID(r, "id", "bad rollout id");

  std::string newState;
  std::vector<std::string> batch;
  long long issued = 0;
  std::size_t remaining = 0;
  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    const db::Params byID{id};
    // The row lock is held until the commit below, covering the read of progress, the task insert
    // and the progress write.
    db::Result row = co_await tx.exec(kLockRolloutRelease, byID);
    if (row.empty()) throw ClientError(404, kErrNotFound);
    std::string state = row.str(0, "state");
    if (isTerminal(state)) throw terminalError(state);
    // This mapping only affects nextStep. The stored state is still the one read.
    if (state == "paused" || state == "failed") state = "rolling";

    rolloutStrategyT strategy = rolloutStrategy(row.str(0, "strategy"));
    rolloutProgressT progress = rolloutProgress(row.str(0, "progress"));
    // A strategy document that is missing or unreadable reads batch_size as 0. Forcing it to 1
    // keeps each advance issuing at least one target.
    if (strategy.batchSize < 1) strategy.batchSize = 1;

    if (progress.pending.empty() && progress.failed.empty()) {
      // Everything is issued but some host has not reported yet: nothing
      // to do now, and the rollout stays as it is until its hosts report.
      if (awaitingReports(progress)) {
        co_await tx.commit();
        // The stored state is returned, such as "paused", not the "rolling" it was mapped to
        // above.
        co_return writeJSON(w, 200, nlohmann::ordered_json{{"state", row.str(0, "state")}});
      }
      co_await setRolloutState(tx, id, "succeeded", "");
      co_await tx.commit();
      co_return writeJSON(w, 200, nlohmann::ordered_json{{"state", "succeeded"}});
    }
    if (!progress.failed.empty()) {
      // The failed state is committed before the 409 is thrown, so it persists even though the
      // request fails.
      co_await setRolloutState(tx, id, "failed", "previous batch has failures; fix or cancel");
      co_await tx.commit();
      throw ClientError(409, "rollout has failed hosts; fix or cancel before advancing");
    }

    int64_t length = 0;
    std::tie(newState, length) = nextStep(state, strategy);
    // take is the smaller of the step length and what remains. For example, length 5 with 3
    // pending issues 3.
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(length), progress.pending.size());
    batch.assign(progress.pending.begin(), progress.pending.begin() + static_cast<std::ptrdiff_t>(take));

    // What the agent needs to fetch the artifact, check it and tell which
    // key signed it.
    const nlohmann::ordered_json payload{
        {"component", row.str(0, "component")},
        {"version", row.str(0, "version")},
        {"sha256", row.str(0, "sha256")},
        {"bytes", row.i64(0, "bytes")},
        {"artifact_uri", row.str(0, "artifact_uri")},
        {"signature", row.str(0, "signature")},
        {"signing_key_id", row.str(0, "signing_key_id")},
        {"protocol_min", row.i64(0, "protocol_min")},
        {"protocol_max", row.i64(0, "protocol_max")},
    };
    // A stored target that is not a host id leaves pending with its batch
    // and gets no task.
    std::vector<std::string> hosts;
    for (const std::string& target : batch) {
      // Non-UUID targets get no task but still leave pending, so they cannot block later batches.
      if (auto host = text::parseUUID(target)) hosts.push_back(*host);
    }
    if (!hosts.empty()) {
      const db::Params insert{uuidArray(hosts), json::dumpText(payload), id};
      // issued stays 0 when the batch has no valid host id.
      issued = (co_await tx.exec(kInsertBatch, insert)).affected();
    }
    progress.pending.erase(progress.pending.begin(), progress.pending.begin() + static_cast<std::ptrdiff_t>(take));
    // batches grows by one on every advance that reaches here, even one that issued no task.
    progress.batches += 1;
    remaining = progress.pending.size();
    // pause_reason is left as it was here, so resuming a paused rollout keeps its old reason text.
    co_await saveRolloutProgress(tx, id, newState, progress);
    co_await tx.commit();
  }
  nlohmann::json detail{{"batch", batch}, {"issued", issued}};
  co_await audit(s, r, "operator", actor, "noc.rollout.advance", "rollout", id, "ok", std::move(detail));
  writeJSON(w, 200,
            nlohmann::ordered_json{{"state", newState}, {"issued", issued}, {"batch", batch}, {"remaining", remaining}});
}

async::Task<void> handlePauseRollout(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string& actor = caller.ID;
  const std::string id = requirePathUUID(r, "id", "bad rollout id");
  std::string reason;
  JsonRecord body;
  body.field("reason", &reason);
  // The body is optional: one that is absent or unreadable gives no reason.
  (void)co_await decodeJSON(r, body);
  // Only a blank reason is replaced. A non-blank reason is stored untrimmed.
  if (text::goTrimSpace(reason).empty()) reason = "paused by operator";
  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    // Pause is allowed from any non-terminal state, including planned and failed.
    co_await lockLiveRollout(tx, id, kNoSuffix);
    co_await setRolloutState(tx, id, "paused", reason);
    co_await tx.commit();
  }
  nlohmann::json detail{{"reason", reason}};
  co_await audit(s, r, "operator", actor, "noc.rollout.pause", "rollout", id, "ok", std::move(detail));
  writeJSON(w, 200, nlohmann::ordered_json{{"state", "paused"}});
}

async::Task<void> handleCancelRollout(Server& s, Response& w, Request& r) {
  co_await endRollout(s, w, r, kCancel);
}

async::Task<void> handleRollbackRollout(Server& s, Response& w, Request& r) {
  co_await endRollout(s, w, r, kRollback);
}

async::Task<void> handleListRollouts(Server& s, Response& w, Request& r) {
  db::Result rows = co_await s.pool().exec(r.ctx, kListRollouts);
  std::vector<rolloutProgressT> progress;
  progress.reserve(rows.rows());
  // Every target of every listed rollout, looked up at once.
  std::vector<std::string> hosts;
  std::unordered_set<std::string> seen;
  const int progressCol = rows.column("progress");
  for (int i = 0; i < rows.rows(); ++i) {
    // Each row's progress is parsed leniently, so a damaged document lists as empty lists with 0
    // batches.
    progress.push_back(rolloutProgress(rows.view(i, progressCol)));
    for (const std::string& target : progress.back().targets) {
      auto host = text::parseUUID(target);
      // Hosts are deduplicated across all rollouts, so a shared host is looked up once.
      if (host && seen.insert(*host).second) hosts.push_back(*host);
    }
  }
  std::unordered_map<std::string, std::string> observed;
  // The list stands without them: a failed lookup shows no versions.
  auto readObserved = [&]() -> async::Task<void> {
    const db::Params byHosts{uuidArray(hosts)};
    db::Result versions = co_await s.pool().exec(r.ctx, kSelectObserved, byHosts);
    const int hostCol = versions.column("id"), versionCol = versions.column("version_observed");
    for (int i = 0; i < versions.rows(); ++i) observed[versions.str(i, hostCol)] = versions.str(i, versionCol);
  };
  // The lookup is skipped when no target is a host id, so no query runs with an empty array.
  if (!hosts.empty()) co_await bestEffort(s.logger(), "read observed versions", readObserved);
  // The progress and versions move into one shared object held by the write callback, so they live
  // as long as the streamed response needs them.
  auto extras = std::make_shared<const RolloutExtras>(RolloutExtras{std::move(progress), std::move(observed)});
  const JSONWrite write = [rows, extras](http::JSONStream& out) { return writeRollouts(out, rows, *extras); };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::noc::releases
