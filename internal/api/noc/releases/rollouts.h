#pragma once
// Rollouts: one component release delivered to a fixed set of hosts of one
// datacenter, an optional canary batch first and then batches of a fixed
// size, each started by an operator; paused, cancelled or marked rolled back
// by an operator.
#include "internal/api/handler.h"

namespace quorvel::api::noc::releases {

// POST /v1/noc/rollouts: plans a rollout and records the release's version
// as every target host's desired version.
async::Task<void> handleCreateRollout(Server& s, Response& w, Request& r);
// GET /v1/noc/rollouts: the 100 newest rollouts with the versions their
// targets report.
async::Task<void> handleListRollouts(Server& s, Response& w, Request& r);
// POST /v1/noc/rollouts/{id}/advance: issues the next batch of
// update_component tasks; stops at the hosts whose update failed, and
// reads as succeeded only once every host has reported its update done.
async::Task<void> handleAdvanceRollout(Server& s, Response& w, Request& r);
// POST /v1/noc/rollouts/{id}/pause
async::Task<void> handlePauseRollout(Server& s, Response& w, Request& r);
// POST /v1/noc/rollouts/{id}/cancel: also fails the rollout's tasks no
// agent has claimed.
async::Task<void> handleCancelRollout(Server& s, Response& w, Request& r);
// POST /v1/noc/rollouts/{id}/rollback: marks the rollout rolled back and
// fails its unclaimed tasks; nothing is reinstalled.
async::Task<void> handleRollbackRollout(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc::releases
