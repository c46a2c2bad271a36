#include "internal/api/server.h"
#include "internal/events/events.h"

namespace quorvel::api {

crypto::Result<std::string> Server::unwrapSecret(const ctx::Ctx& c, const std::optional<std::string>& tenantID,
                                                 const std::string& table, const std::string& id,
                                                 const std::string& stored) {
  auto opened = crypto::unwrapStored(secrets_.get(), c, stored);
  if (!opened.err) return opened;
  events::Emit(c, *pool_, tenantID, crypto::kEventSecretUnwrapFailed, crypto::unwrapFailedPayload(table, id, opened.err));
  // The class only: the error text could carry provider detail.
  log_->error(crypto::kLogSecretUnwrapFailed, {{"table", table}, {"id", id}, {"err", errType(opened.err)}});
  return {std::string(), opened.err};
}

}  // namespace quorvel::api
