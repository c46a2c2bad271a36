#include "internal/events/events.h"

#include "internal/auth/tokens.h"

namespace quorvel::events {

namespace {

const char* const kInsertEvent = "INSERT INTO events (id, tenant_id, type, payload) VALUES ($1, $2, $3, $4)";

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

void Emit(const ctx::Ctx& c, db::Pool& pool, const std::optional<std::string>& tenantID, const std::string& type,
          const nlohmann::json& payload) {
  try {
    // dump() throws on text that is not UTF-8: then there is no payload and
    // no row, like any other failure here.
    std::string body = payload.dump();
    pool.exec(c, kInsertEvent, {auth::newUUID(), db::Param(tenantID), type, body});
  } catch (...) {
    // The log never fails its caller.
  }
}

}  // namespace quorvel::events
