#pragma once
// Replacement deployments: a new pending deployment that takes over from a
// running one (a new image or size of its application, a redeploy, a grown
// volume, a cache's old primary coming back as a replica). The worker
// program places it like any pending deployment; the old one keeps serving
// until it is retired, except that a volume-bound old deployment is set
// stopping at once (its volume can be attached to one VM only).
#include <string>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"

namespace quorvel::redeploy {

// The all-zero UUID: the id of no deployment.
inline constexpr const char* kNoDeployment = "00000000-0000-0000-0000-000000000000";

struct Replacement {
  // True when a replacement row was inserted and the call completed.
  bool created = false;
  // The new deployment's id; kNoDeployment unless created.
  std::string id = kNoDeployment;
};

// Replaces the running deployment oldID. The new row is pending, points at
// the old one (replacement_of) and takes the application's current image,
// memory and vCPUs, the old row's volume, source and replica index, and the
// revision of the application's replacement rollout still booting (a fresh
// one when there is none).
//
// Results:
//   {created: true, id}  the replacement was inserted (and a volume-bound old
//                        deployment set stopping);
//   {created: false}     nothing to do: the old deployment does not exist,
//                        is not running, already has a live replacement, or
//                        its last replacement failed less than 60 s ago.
// Throws db::Error on a database error: on the insert (nothing was made),
// or on setting a volume-bound old deployment stopping (the new row stays,
// and a repeated call finds it live and makes nothing more). Callers answer
// a thrown error as a failed request.
//
// Calls for one old deployment are serialised on its row, so calls at the
// same moment never make two live replacements.
async::Task<Replacement> CreateReplacement(ctx::Ctx c, db::Pool& pool, std::string oldID);

}  // namespace quorvel::redeploy
