// The tenant's own event feed.
#include "internal/api/tenants/events.h"

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/config/go_parse.h"
#include "internal/db/db.h"
#include "internal/events/events.h"

namespace quorvel::api::tenants {

namespace {

// Rows come newest first and at most $2 of them; rows with an equal created_at are left in
// whatever order the database returns them.
const char* const kSelectTenantEvents =
    "SELECT id, tenant_id, type, payload, created_at FROM events "
    "WHERE tenant_id = $1 ORDER BY created_at DESC LIMIT $2";

constexpr int64_t kDefaultEventLimit = 20;
constexpr int64_t kMaxEventLimit = 200;

// An unusable limit is never an error: it falls back to the default.
int64_t eventLimit(const Request& r) {
  std::string text = r.query("limit");
  if (text.empty()) return kDefaultEventLimit;
  std::optional<int64_t> n = config::parseGoInt(text);
  if (!n || *n < 1 || *n > kMaxEventLimit) return kDefaultEventLimit;
  return *n;
}

}  // namespace

async::Task<void> handleMeEvents(Server& s, Response& w, Request& r) {
  model::Tenant t = tenantFrom(r);
  int64_t limit = eventLimit(r);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const db::Params params{t.ID, static_cast<long long>(limit)};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectTenantEvents, params);
  const int id = rows.column("id");
  const int tenantID = rows.column("tenant_id");
  const int type = rows.column("type");
  const int payload = rows.column("payload");
  const int createdAt = rows.column("created_at");
  for (int i = 0; i < rows.rows(); ++i) {
    events::Event e;
    e.ID = rows.str(i, id);
    // tenant_id is read as optional, so a row with a null tenant_id is read as absent rather than
    // as empty text.
    e.TenantID = rows.opt(i, tenantID);
    e.Type = rows.str(i, type);
    e.Payload = rawJSON(rows.str(i, payload));
    auto created = db::parseTimestamp(rows.str(i, createdAt));
    // One unreadable created_at fails the whole request, and nothing is written, rather than
    // leaving that event out of the feed.
    if (!created) throw std::runtime_error("events: unreadable created_at " + rows.str(i, createdAt));
    e.CreatedAt = json::formatTimeUTC(*created);
    out.push_back(events::toJSON(e));
  }
  writeJSON(w, 200, out);
}

}  // namespace quorvel::api::tenants
