#pragma once
// The completion of a cache failover, run when the node agent reports its
// promote_cache task succeeded: the promoted replica takes the old
// primary's role and public port, the port forwards move, and the old
// primary is redeployed as the new replica.
#include <string>

#include "internal/api/server.h"

namespace quorvel::api {

// primaryID: the old primary (the promoted row's replica_of); replicaID: the
// promoted cache. Throws on failure; what has changed by then depends on
// where it failed. The caller logs the error and acknowledges the report.
async::Task<void> finishCacheFailover(Server& s, ctx::Ctx c, std::string primaryID, std::string replicaID);

}  // namespace quorvel::api
