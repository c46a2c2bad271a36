// The white-label lookup: which brand applies to the host name a request was
// addressed to. Public, credential-free and cacheable.
#include "internal/api/tenants/branding.h"

#include <string_view>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"

namespace quorvel::api::tenants {

namespace {

// Domains are stored lower-cased by their writer; lower() here keeps the
// match right for rows written before that rule.
const char* const kSelectBrandingByDomain =
    "SELECT w.brand_name, w.theme, w.support, d.slug AS datacenter "
    "FROM whitelabels w JOIN datacenters d ON d.id = w.datacenter_id "
    "WHERE lower(w.domain) = $1 AND w.verified = true AND d.status = 'active' "
    "LIMIT 1";

}  // namespace

async::Task<void> handleBranding(Server& s, Response& w, Request& r) {
  std::string host = text::asciiLower(text::goTrimSpace(r.host));
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.erase(colon);
  if (host.empty()) co_return writeErr(w, 404, "unknown domain");

  db::Result row;
  try {
    const db::Params params{host};
    row = co_await s.pool().exec(r.ctx, kSelectBrandingByDomain, params);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "branding: domain lookup");
    // 404 for any failure: the answer is public and must not tell anything
    // about the database, so a failed lookup looks like an unknown domain.
    co_return writeErr(w, 404, "unknown domain");
  }
  if (row.empty()) co_return writeErr(w, 404, "unknown domain");

  auto jsonText = [&](std::string_view name) {
    const int col = row.column(name);
    std::string text = row.isNull(0, col) ? "" : row.str(0, col);
    return text.empty() ? std::string("{}") : text;
  };
  w.status = 200;
  w.headers.set("Content-Type", "application/json");
  w.headers.set("Cache-Control", "public, max-age=300");
  w.body = "{\"brand_name\":" + json::jsonQuote(row.str(0, "brand_name")) +
           ",\"datacenter\":" + json::jsonQuote(row.str(0, "datacenter")) + ",\"theme\":" + jsonText("theme") +
           ",\"support\":" + jsonText("support") + "}";
}

}  // namespace quorvel::api::tenants
