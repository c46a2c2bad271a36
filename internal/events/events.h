#pragma once
// The event log: what happened to a tenant's resources, or to the platform,
// as a type name and a JSON payload. Append-only; writers never fail.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"

namespace quorvel::events {

// One row of the log as the tenant feed answers it. JSON keys in this order:
// "id", "tenant_id" (left out when empty), "type", "payload" (embedded JSON),
// "created_at" (RFC 3339).
struct Event {
  std::string ID;
  std::optional<std::string> TenantID;
  std::string Type;
  nlohmann::ordered_json Payload;
  std::string CreatedAt;
};
nlohmann::ordered_json toJSON(const Event& e);

// Appends one event (no tenant: platform-wide) under the caller's context,
// outside any transaction of the caller. A payload that cannot be encoded, a
// missing tenant, a database error or a cancelled context leave no row and
// are not reported: the caller's work must not depend on the log.
async::Task<void> Emit(ctx::Ctx c, db::Pool& pool, std::optional<std::string> tenantID, std::string type,
                       nlohmann::json payload);

}  // namespace quorvel::events
