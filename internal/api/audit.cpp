// The audit log writer.
#include "internal/api/audit.h"

#include <string_view>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/json/json.h"
#include "internal/text/go_text.h"
#include "internal/text/unicode_case.h"
#include "internal/text/uuid.h"

namespace quorvel::api {

namespace {

const char* const kInsertAudit =
    "INSERT INTO audit_log (id, actor_kind, actor_id, action, target_kind, target_id, detail, correlation_id, result) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

// Unicode lower-casing, not ASCII only: the Kelvin sign (U+212A) lowers to
// "k" and the dotted capital I (U+0130) to "i", so a key spelled with them
// ("KEY" with a Kelvin sign, "COOKIE" with a dotted I) is still redacted.
bool secretLookingKey(std::string_view key) {
  const std::string lower = text::lowerUnicode(key);
  for (const char* word : {"password", "secret", "token", "key", "otp", "cookie"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

nlohmann::json redact(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = secretLookingKey(it.key()) ? nlohmann::json("[redacted]") : redact(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(redact(item));
    return out;
  }
  return value;
}

}  // namespace

nlohmann::json sanitizeDetail(const nlohmann::json& detail) {
  if (!detail.is_object()) return nlohmann::json::object();
  return redact(detail);
}

std::string auditNocActor(const http::Request& r) {
  std::string header = r.headers.get("X-Noc-Actor");
  std::string actor(text::goTrimSpace(header));
  if (!text::parseUUID(actor)) return "";
  return actor;
}

async::Task<void> audit(Server& s, const Request& r, std::string actorKind, std::string actorID, std::string action,
                        std::string targetKind, std::string targetID, std::string result, nlohmann::json detail) {
  auto write = [&]() -> async::Task<void> {
    // The client's own header, not the id the server generates when there is
    // none: the correlation id ties the record to the caller's request log.
    std::string correlationID = r.headers.get("X-Request-Id");
    nlohmann::json d = detail.is_object() ? detail : nlohmann::json::object();
    if (!d.contains("noc_actor") && isServiceToken(r)) {
      std::string actor = auditNocActor(r);
      if (!actor.empty()) d["noc_actor"] = actor;
    }
    const db::Params params{auth::newUUID(), actorKind, actorID, action, targetKind, targetID,
                            json::dumpText(sanitizeDetail(d)), correlationID, result};
    co_await s.pool().exec(r.ctx, kInsertAudit, params);
  };
  co_await bestEffort(s.logger(), "audit record", write);
}

}  // namespace quorvel::api
