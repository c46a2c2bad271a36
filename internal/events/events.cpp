#include "internal/events/events.h"

#include <cmath>

#include "internal/auth/tokens.h"

namespace quorvel::events {

namespace {

const char* const kInsertEvent = "INSERT INTO events (id, tenant_id, type, payload) VALUES ($1, $2, $3, $4)";

// JSON has no NaN or infinity; the encoder would quietly write them as null,
// storing a payload other than the one the caller gave.
bool encodable(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (!encodable(item)) return false;
    }
  }
  return true;
}

}  // namespace

nlohmann::ordered_json toJSON(const Event& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  if (e.TenantID && !e.TenantID->empty()) j["tenant_id"] = *e.TenantID;
  j["type"] = e.Type;
  j["payload"] = e.Payload;
  j["created_at"] = e.CreatedAt;
  return j;
}

async::Task<void> Emit(ctx::Ctx c, db::Pool& pool, std::optional<std::string> tenantID, std::string type,
                       nlohmann::json payload) {
  try {
    // A payload that cannot be encoded (text that is not UTF-8, which dump()
    // throws on, or a non-finite number) leaves no row, like any other
    // failure here.
    if (!encodable(payload)) co_return;
    const db::Params params{auth::newUUID(), db::Param(tenantID), type, payload.dump()};
    co_await pool.exec(c, kInsertEvent, params);
  } catch (...) {
    // The log never fails its caller.
  }
}

}  // namespace quorvel::events
