#pragma once
// Alert silences: audited, expiring notes that alerts of a scope are known.
// A silence never changes an alert.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// POST /v1/noc/silences: a silence of 5 minutes to a day, with a reason.
async::Task<void> handleCreateSilence(Server& s, Response& w, Request& r);
// GET /v1/noc/silences: the silences in force, soonest expiry first.
async::Task<void> handleListSilences(Server& s, Response& w, Request& r);
// DELETE /v1/noc/silences/{id}: removes a silence, expired or not.
async::Task<void> handleDeleteSilence(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
