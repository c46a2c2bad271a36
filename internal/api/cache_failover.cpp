#include "internal/api/cache_failover.h"

namespace quorvel::api {

// Stand-in until the cache domain's completion is written: a promotion the
// agent reports changes no cache row yet, and nothing fails.
async::Task<void> finishCacheFailover(Server&, ctx::Ctx, std::string, std::string) { co_return; }

}  // namespace quorvel::api
