/*
 * Helpers for a tenant's routes that name a row by id. tenantRowOr404 binds ($1 id, $2 tenant). It
 * answers both a read that throws and an empty result with the same ClientError 404, and logs only
 * the throw. answerDeleted marks the row, emits the tenant's event and writes 204, in that order.
 * Any throw from the update or the event propagates, so no 204 is written after a step that
 * failed.
 */
#include "internal/api/secrets/rows.h"

#include <optional>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/events/events.h"
#include "internal/log/logger.h"

namespace quorvel::api::secrets {

async::Task<db::Result> tenantRowOr404(Server& s, Request& r, const char* sql, const std::string& id,
                                       const std::string& tenantID, const char* notFound) {
  std::optional<db::Result> rows;
  try {
    const db::Params params{id, tenantID};
    rows = co_await s.pool().exec(r.ctx, sql, params);
  } catch (const std::exception& e) {
    s.logger().warn("look-up failed", {{"id", id}, {"err", e.what()}});
  }
  if (!rows || rows->empty()) throw ClientError(404, notFound);
  co_return std::move(*rows);
}

async::Task<void> answerDeleted(Server& s, Response& w, Request& r, const char* sql, const std::string& id,
                                const std::string& tenantID, const char* eventType, nlohmann::json event) {
  const db::Params params{id, tenantID};
  co_await s.pool().exec(r.ctx, sql, params);
  co_await events::Emit(r.ctx, s.pool(), tenantID, eventType, std::move(event));
  writeJSON(w, 204);
}

}  // namespace quorvel::api::secrets
