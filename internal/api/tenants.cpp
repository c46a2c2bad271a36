// Tenant creation by the platform's operators, with the bootstrap key. Such
// tenants have no e-mail or password and work with their API key only.
#include "internal/api/accounts.h"
#include "internal/api/noc_auth.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"

namespace quorvel::api {

namespace {

const char* const kSelectDatacenterExists = "SELECT true FROM datacenters WHERE id = $1";
const char* const kSelectDefaultDatacenter = "SELECT id FROM datacenters WHERE slug = 'default'";
const char* const kInsertCreatedTenant =
    "INSERT INTO tenants (id, name, slug, api_key_hash, limits, datacenter_id) "
    "VALUES ($1, $2, $3, $4, $5, $6)";

}  // namespace

void Server::handleCreateTenant(Response& w, Request& r) {
  if (cfg_.BootstrapAPIKey.empty()) return writeErr(w, 403, "tenant creation disabled: BOOTSTRAP_API_KEY not set");
  if (!auth::equalSecret(auth::TokenFromHeader(r), cfg_.BootstrapAPIKey)) return writeErr(w, 401, "unauthorized");

  std::string name, slug;
  std::optional<std::string> limits;  // compact JSON, keys sorted
  JsonRecord body;
  body.field("name", &name).field("slug", &slug).custom("limits", [&limits](const JsonRecord::Json& v) {
    if (v.is_null()) {
      limits.reset();
      return true;
    }
    if (!v.is_object()) return false;
    nlohmann::json sorted = nlohmann::json::object();
    for (const auto& [k, val] : v.items()) {
      if (!isLimitValue(val)) return false;
      sorted[k] = val.get<long long>();
    }
    limits = sorted.dump();
    return true;
  });
  if (std::string err = decodeJSON(r, body); !err.empty()) return writeErr(w, 400, err);
  if (name.empty() || !matches(slugPattern, slug)) {
    return writeErr(w, 400, "name required; slug must match ^[a-z0-9-]{1,63}$");
  }
  // Text columns cannot hold a NUL, so the database refuses such a name;
  // it must not be cut short on the way there instead.
  if (name.find('\0') != std::string::npos) {
    return writeErrStatus(w, std::string_view("create tenant: name holds a NUL byte"));
  }

  try {
    // The tenant lives in the configured datacenter when that row exists,
    // else in the default one; a failed read counts as a missing row.
    // Any of the forms a UUID is written in (braces, "urn:uuid:", no dashes)
    // names the datacenter; the row gets the canonical text.
    std::optional<std::string> datacenter;
    if (std::optional<std::string> configured = parseUUID(cfg_.DatacenterID)) {
      try {
        pool_->queryRow(r.ctx, kSelectDatacenterExists, {*configured});
        datacenter = *configured;
      } catch (const db::Error&) {
      }
    }
    if (!datacenter) {
      try {
        datacenter = pool_->queryRow(r.ctx, kSelectDefaultDatacenter).str(0, 0);
      } catch (const db::Error&) {
      }
    }

    std::string id = auth::newUUID();
    std::string apiKey = auth::GenerateAPIKey(id);
    try {
      pool_->exec(r.ctx, kInsertCreatedTenant,
                  {id, name, slug, db::bytea(auth::HashToken(apiKey)), limits.value_or("{}"), db::Param(datacenter)});
    } catch (const db::Error& e) {
      if (std::string_view(e.what()).find("duplicate") != std::string_view::npos) {
        return writeErr(w, 409, "slug already taken");
      }
      throw;
    }
    nlohmann::ordered_json out;
    out["id"] = id;
    out["name"] = name;
    out["slug"] = slug;
    out["api_key"] = apiKey;
    writeJSON(w, 201, out);
  } catch (const std::exception& e) {
    writeErrStatus(w, e);
  }
}

}  // namespace quorvel::api
