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

// The same inside the caller's transaction, for a change whose rows and
// replacement must commit together: the lock, the insert and the stop of a
// volume-bound old deployment all commit or roll back with it. {created:
// true} tells what the commit will make; a failed step throws db::Error and
// leaves the transaction to be rolled back.
async::Task<Replacement> CreateReplacement(db::Tx& tx, std::string oldID);

// The role swap of a managed database pair: the replica takes the primary's
// slug, port, password (as stored) and database name, the old primary takes
// the replica's and becomes its replica; both rows go back to provisioning
// without deployment, address or error. The replica's deployment is set
// stopping in the same transaction, so a failed swap leaves it serving.
// Afterwards the old primary's volume is marked provisioning, a db_dnat
// "remove" task goes to the old primary's node (best effort; only when its
// deployment has a node and an address) and a promote_replica task to the
// node of the replica's volume. db_user and kek_id stay with their rows.
//
// Throws db::Error (or std::runtime_error for a row without a port) before
// anything changed when a row cannot be read, and on a failed transaction
// (rolled back: no row keeps the parked port 0 or "swap-" slug). A failure
// after the commit (the volume update, the promote_replica insert) throws
// too and leaves the committed swap.
async::Task<void> PromoteDatabasePair(ctx::Ctx c, db::Pool& pool, std::string replicaID, std::string primaryID);

}  // namespace quorvel::redeploy
