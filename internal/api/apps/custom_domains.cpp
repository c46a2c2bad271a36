// Custom domains: registration, listing and deletion by the tenant, the
// issuer's status callback and the gateways' feed.
#include "internal/api/apps/custom_domains.h"

#include <optional>
#include <string>

#include "internal/api/fleet/gateway.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/writer.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"

namespace quorvel::api::apps {

using fleet::kServedDeployments;

namespace {

using Json = nlohmann::ordered_json;

// This yields a single boolean, so an application of another tenant and an unknown id both end in
// the same 404.
const char* const kAppOfTenant = "SELECT EXISTS (SELECT 1 FROM apps WHERE id = $1 AND tenant_id = $2)";
// The row as stored, defaults and times included.
const char* const kInsertCustomDomain =
    "INSERT INTO custom_domains (id, tenant_id, app_id, domain) VALUES ($1, $2, $3, $4) "
    "RETURNING id, tenant_id, app_id, domain, status, error, created_at, updated_at";
// Filtering on the tenant as well as the app means a foreign app id lists nothing: the handler
// answers 200 with an empty array rather than 404.
const char* const kListCustomDomains =
    "SELECT id, tenant_id, app_id, domain, status, error, created_at, updated_at FROM custom_domains "
    "WHERE tenant_id = $1 AND app_id = $2 ORDER BY created_at, id";
// The name is matched together with tenant and app, so a domain of another application counts as
// missing and gives zero affected rows.
const char* const kDeleteCustomDomain = "DELETE FROM custom_domains WHERE tenant_id = $1 AND app_id = $2 AND domain = $3";
// An empty error clears an earlier one.
const char* const kSetCustomDomainStatus =
    "UPDATE custom_domains SET status = $2, error = NULLIF($3, ''), updated_at = now() WHERE id = $1";
// Every application's served deployments, whatever its flags, in the scope
// $1; endpoints ordered by address text.
const std::string kSelectCustomDomainRoutes =
    std::string("WITH ") + kServedDeployments +
    " SELECT cd.domain, string_agg(s.vm_ip || ':' || a.port, ',' ORDER BY s.vm_ip) AS upstreams, cd.tenant_id,"
    " cd.app_id"
    " FROM custom_domains cd JOIN served s ON s.app_id = cd.app_id JOIN apps a ON a.id = cd.app_id"
    " WHERE cd.status = 'issued' GROUP BY cd.id, a.id";

constexpr const char* kErrInvalidAppID = "invalid app id";
constexpr const char* kErrDomainNotFound = "custom domain not found";
// The unique constraint on the domain column. Only a violation naming it becomes a 409; any other
// database error is rethrown.
constexpr const char* kDomainKey = "custom_domains_domain_key";
constexpr std::size_t kMaxDomainBytes = 253;

// The stored form of a submitted or addressed name.
std::string normalDomain(std::string_view text) { return text::asciiLower(text::goTrimSpace(text)); }

// Names the platform serves itself: every host under the route domain (the
// applications' own hosts, the object store, the registry's usual name) and
// the registry host. A tenant's claim on one would have the issuer certify,
// and the gateways route, a host that belongs to the platform or to another
// tenant.
bool platformHost(const config::Config& cfg, const std::string& domain) {
  // The configured route domain is lowered here. The candidate is already lower-cased by
  // normalDomain, so casing in the config never matters.
  const std::string route = text::asciiLower(cfg.RouteDomain);
  // An exact match or any deeper name counts. The leading dot keeps "myexample.com" from matching
  // a route domain "example.com".
  if (!route.empty() && (domain == route || domain.ends_with("." + route))) return true;
  // The registry host is matched exactly, not its subdomains; an empty setting matches nothing.
  return !cfg.RegistryHost.empty() && domain == text::asciiLower(cfg.RegistryHost);
}

// The CustomDomain record of a row of kInsertCustomDomain or kListCustomDomains.
constexpr db::JSONField kCustomDomain[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"app_id", db::JSONForm::text},
    {"domain", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"error", db::JSONForm::text, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};

// Only row 0 is written and nothing is flushed; the function never suspends, and co_return just
// makes it a Task for the stream callback.
async::Task<void> writeCustomDomain(http::JSONStream& out, const db::Result& rows) {
  json::Writer& j = out.json();
  j.beginObject();
  db::writeFields(j, rows, 0, kCustomDomain);
  j.endObject();
  co_return;
}

async::Task<void> writeCustomDomains(http::JSONStream& out, const db::Result& rows) {
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    j.beginObject();
    db::writeFields(j, rows, i, kCustomDomain);
    j.endObject();
    // The buffer is checked after each complete object, so memory stays bounded for long lists.
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

// A route per issued domain of kSelectCustomDomainRoutes.
async::Task<void> writeDomainRoutes(http::JSONStream& out, const db::Result& rows) {
  // Columns are looked up by name once, so the loop does not depend on the query's select order.
  const int domain = rows.column("domain");
  const int upstreams = rows.column("upstreams");
  const int tenantID = rows.column("tenant_id");
  const int appID = rows.column("app_id");
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    // Each domain becomes a route with a one-name host list. The upstreams text, "ip:port" pairs
    // joined by commas, is passed on as aggregated.
    fleet::writeRoute(j, {rows.view(i, domain)}, rows.view(i, upstreams), rows.view(i, tenantID), rows.view(i, appID));
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

}  // namespace

async::Task<void> handleCreateCustomDomain(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string appID = requirePathUUID(r, "id", kErrInvalidAppID);
  std::string submitted;
  JsonRecord body;
  body.field("domain", &submitted);
  co_await requireJSON(r, body);
  const std::string domain = normalDomain(submitted);
  // Normalizing comes first, so " Example.COM " is validated and stored as "example.com".
  if (!matches(domainPattern, domain)) co_return writeErr(w, 400, "domain must be a plain hostname");
  // Longer than any DNS name: no certificate or route could ever serve it.
  if (domain.size() > kMaxDomainBytes) co_return writeErr(w, 400, "domain must be at most 253 characters");
  // Platform names get the same 409 as a taken name, before any database access.
  if (platformHost(s.cfg(), domain)) co_return writeErr(w, 409, "domain already in use");

  const db::Params owner{appID, t.ID};
  db::Result app = co_await s.pool().queryRow(r.ctx, kAppOfTenant, owner);
  if (!app.boolean(0, 0)) co_return writeErr(w, 404, "app not found");
  // The id is generated here, and the tenant comes from the authenticated request, not the body.
  const db::Params row{auth::newUUID(), t.ID, appID, domain};
  db::Result stored;
  try {
    // The insert and the uniqueness check are a single statement, so of two concurrent claims on
    // one name only one row is stored and the other gets 409.
    stored = co_await s.pool().queryRow(r.ctx, kInsertCustomDomain, row);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation(kDomainKey)) co_return writeErr(w, 409, "domain already in use");
    throw;
  }
  // The lambda captures stored by value, so it holds its own Result while the response streams
  // after this frame's locals.
  const JSONWrite write = [stored](http::JSONStream& out) { return writeCustomDomain(out, stored); };
  co_await writeJSONStream(w, r, 201, write);
}

async::Task<void> handleListCustomDomains(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string appID = requirePathUUID(r, "id", kErrInvalidAppID);
  const db::Params params{t.ID, appID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListCustomDomains, params);
  const JSONWrite write = [rows](http::JSONStream& out) { return writeCustomDomains(out, rows); };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<void> handleDeleteCustomDomain(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string appID = requirePathUUID(r, "id", kErrInvalidAppID);
  // The path name gets the same normalization as on creation, so deleting "Example.com" removes
  // "example.com".
  const std::string domain = normalDomain(r.pathValue("domain"));
  const db::Params params{t.ID, appID, domain};
  db::Result res = co_await s.pool().exec(r.ctx, kDeleteCustomDomain, params);
  if (res.affected() == 0) co_return writeErr(w, 404, kErrDomainNotFound);
  writeJSON(w, 204);
}

async::Task<void> handleGatewayCustomDomains(Server& s, Response& w, Request& r) {
  const std::optional<std::string> scope = gatewayClusterFrom(r);
  // The gateway's scope, possibly absent, binds $1; $2 is bound to false for the
  // served-deployments clause.
  const db::Params params{db::Param(scope), false};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectCustomDomainRoutes, params);
  const JSONWrite write = [rows](http::JSONStream& out) { return writeDomainRoutes(out, rows); };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<void> handleCustomDomainStatus(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", "invalid custom domain id");
  std::string status, error;
  JsonRecord body;
  body.field("status", &status).field("error", &error);
  co_await requireJSON(r, body);
  // Any other value is refused, so this callback can never move a domain back to pending.
  if (status != "issued" && status != "failed") co_return writeErr(w, 400, "status must be issued|failed");
  const db::Params params{id, status, error};
  db::Result res = co_await s.pool().exec(r.ctx, kSetCustomDomainStatus, params);
  // An unknown id gives zero affected rows, reported as 404.
  if (res.affected() == 0) co_return writeErr(w, 404, kErrDomainNotFound);
  // "ok" is sent as the string "true", not a JSON boolean.
  writeJSON(w, 200, Json{{"ok", "true"}});
}

}  // namespace quorvel::api::apps
