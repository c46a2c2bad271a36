#pragma once
// The completion of a cache failover, run when the node agent reports its
// promote_cache task succeeded: the promoted replica takes the old
// primary's role and public port, the port forwards move, and the old
// primary is redeployed as the new replica. Defined with the caches
// (caches.cpp).
#include <string>

#include "internal/api/server.h"

namespace quorvel::api {

// primaryID: the old primary (the promoted row's replica_of); replicaID: the
// promoted cache. The swap of roles and ports and the two cache_dnat tasks
// commit in one transaction; the redeploy of the old primary follows.
// Throws on failure: a failed read or transaction changed nothing, a failed
// redeploy leaves the committed swap. The caller logs the error and
// acknowledges the report.
async::Task<void> finishCacheFailover(Server& s, ctx::Ctx c, std::string primaryID, std::string replicaID);

}  // namespace quorvel::api
