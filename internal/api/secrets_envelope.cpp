// Both sides of stored credentials, shared by every domain that keeps one.
#include "internal/api/server.h"
#include "internal/crypto/envelope.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/log/logger.h"

namespace quorvel::api {

async::Task<crypto::Result<std::string>> Server::unwrapSecret(ctx::Ctx c, std::optional<std::string> tenantID,
                                                              std::string table, std::string id, std::string stored) {
  crypto::Result<std::string> opened;
  if (secrets_ && !secrets_->local() && crypto::isWrapped(stored)) {
    // A cloud KMS answers over the network: that wait does not belong on
    // the I/O thread. The local key is an AES pass of a few hundred
    // nanoseconds, less than the hop to the pool would cost.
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

async::Task<std::vector<crypto::Result<std::string>>> Server::unwrapSecrets(ctx::Ctx c,
                                                                            std::optional<std::string> tenantID,
                                                                            std::string table,
                                                                            std::vector<StoredRow> rows) {
  std::vector<crypto::Result<std::string>> opened(rows.size());
  auto openAll = [&] {
    for (std::size_t i = 0; i < rows.size(); ++i) opened[i] = crypto::unwrapStored(secrets_.get(), c, rows[i].stored);
  };
  bool anyWrapped = false;
  if (secrets_ && !secrets_->local()) {
    for (const StoredRow& row : rows) anyWrapped = anyWrapped || crypto::isWrapped(row.stored);
  }
  if (anyWrapped) {
    // A remote provider's work for every row in one trip: a feed of a
    // thousand rows would otherwise queue a thousand hops to the pool. The
    // local key opens a thousand rows in about 0.3 ms, in the order of
    // writing their JSON, and stays here like the writing does.
    co_await async::offload([&] { openAll(); });
  } else {
    openAll();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!opened[i].err) continue;
    co_await events::Emit(c, *pool_, tenantID, crypto::kEventSecretUnwrapFailed,
                          crypto::unwrapFailedPayload(table, rows[i].id, opened[i].err));
    log_->error(crypto::kLogSecretUnwrapFailed, {{"table", table}, {"id", rows[i].id}, {"err", errType(opened[i].err)}});
    opened[i].value.clear();
  }
  co_return opened;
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
