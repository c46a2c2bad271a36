// What the agents' tasks of the rollouts change. The advance decides from
// the progress document alone, so a host's outcome has to land there: a
// rollout must not read as succeeded while one of its hosts still runs the
// old version.
#include "internal/api/noc/releases/task_outcomes.h"

#include "internal/api/request_context.h"
#include "internal/api/server.h"
#include "internal/db/db.h"

namespace quorvel::api::noc::releases {

namespace {

// One statement on the rollout row, the lists edited in SQL: reports of two
// hosts landing together, or a report landing while an advance holds the
// row, wait for the row and then edit what the other wrote, so no outcome
// is lost and an advance never writes back a list it read before a report.
// The host leaves both lists and joins the one of its latest outcome, so a
// later success of a failed host moves it to done. $1 rollout, $2 host,
// $3 "done" or "failed".
const char* const kRecordHostOutcome =
    "UPDATE rollouts SET progress = progress || jsonb_build_object("
    "'done', (CASE WHEN jsonb_typeof(progress->'done') = 'array' THEN progress->'done' ELSE '[]' END "
    "- $2::uuid::text) || CASE WHEN $3::text = 'done' THEN jsonb_build_array($2::uuid::text) ELSE '[]' END, "
    "'failed', (CASE WHEN jsonb_typeof(progress->'failed') = 'array' THEN progress->'failed' ELSE '[]' END "
    "- $2::uuid::text) || CASE WHEN $3::text = 'failed' THEN jsonb_build_array($2::uuid::text) ELSE '[]' END), "
    "updated_at = now() WHERE id = $1 AND jsonb_typeof(progress) = 'object'";

// Required: a report that could not be recorded fails, and the agent
// reports again (recording twice changes nothing).
async::Task<void> recordOutcome(Server& s, Request& r, const fleet::TaskReport& t, const char* list) {
  if (!t.rolloutID) co_return;
  const db::Params params{*t.rolloutID, nodeIDFrom(r), list};
  co_await s.pool().exec(r.ctx, kRecordHostOutcome, params);
}

async::Task<void> updateSucceeded(Server& s, Request& r, const fleet::TaskReport& t) {
  co_await recordOutcome(s, r, t, "done");
}

async::Task<void> updateFailed(Server& s, Request& r, const fleet::TaskReport& t) {
  co_await recordOutcome(s, r, t, "failed");
}

}  // namespace

void addTaskOutcomes(fleet::TaskOutcomes& table) {
  table.add({"update_component", nullptr, &updateSucceeded, &updateFailed});
}

}  // namespace quorvel::api::noc::releases
