// Both sides of stored credentials, shared by every domain that keeps one.
#include "internal/api/server.h"
#include "internal/events/events.h"

namespace quorvel::api {

async::Task<crypto::Result<std::string>> Server::unwrapSecret(ctx::Ctx c, std::optional<std::string> tenantID,
                                                              std::string table, std::string id, std::string stored) {
  crypto::Result<std::string> opened;
  if (secrets_ && crypto::isWrapped(stored)) {
    // A cloud KMS answers over the network and the local key costs an AES
    // pass: neither belongs on the I/O thread.
    opened = co_await async::offload([&] { return crypto::unwrapStored(secrets_.get(), c, stored); });
  } else {
    opened = crypto::unwrapStored(secrets_.get(), c, stored);
  }
  if (!opened.err) co_return opened;
  co_await events::Emit(c, *pool_, tenantID, crypto::kEventSecretUnwrapFailed,
                        crypto::unwrapFailedPayload(table, id, opened.err));
  // The class only: the error text could carry provider detail.
  log_->error(crypto::kLogSecretUnwrapFailed, {{"table", table}, {"id", id}, {"err", errType(opened.err)}});
  co_return crypto::Result<std::string>{std::string(), opened.err};
}

async::Task<crypto::Result<Server::StoredSecret>> Server::wrapSecret(ctx::Ctx c, std::string plain) {
  if (!secrets_) co_return crypto::Result<StoredSecret>{StoredSecret{std::move(plain), std::string()}, {}};
  // The same reasons as for unwrapping keep the provider off the I/O thread.
  crypto::Result<std::string> wrapped = co_await async::offload([&] { return secrets_->WrapValue(c, plain); });
  if (wrapped.err) co_return crypto::Result<StoredSecret>{StoredSecret{}, wrapped.err};
  std::string kek = secrets_->KEKOf(wrapped.value);
  co_return crypto::Result<StoredSecret>{StoredSecret{std::move(wrapped.value), std::move(kek)}, {}};
}

}  // namespace quorvel::api
