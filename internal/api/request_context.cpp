/*
 * Stores what the middleware learned about the caller in the request's values map, one std::any
 * per ctxKey, and reads it back for handlers. Each with... setter overwrites any earlier entry
 * under its key. Each ...From reader goes through entry and falls back to a zero value (the
 * all-zero UUID, nullopt or false) when nothing usable is stored.
 */
#include "internal/api/request_context.h"

#include <any>

namespace quorvel::api {

namespace {

// any_cast on a pointer yields nullptr when the held type differs, so a missing key and a
// wrong-typed entry both come back as nullptr.
template <class T>
const T* entry(const http::Request& r, ctxKey key) {
  auto it = r.values.find(key);
  if (it == r.values.end()) return nullptr;
  return std::any_cast<T>(&it->second);
}

}  // namespace

void withTenant(http::Request& r, model::Tenant tenant) { r.values[kCtxTenant] = std::move(tenant); }

void withNodeID(http::Request& r, std::string nodeID) { r.values[kCtxNodeID] = std::move(nodeID); }

void withOperator(http::Request& r, model::operatorIdentity identity) {
  r.values[kCtxOperator] = std::move(identity);
}

void withGatewayCluster(http::Request& r, std::optional<std::string> clusterID) {
  r.values[kCtxGatewayCluster] = std::move(clusterID);
}

void withServiceToken(http::Request& r) { r.values[kCtxServiceToken] = true; }

model::Tenant tenantFrom(const http::Request& r) {
  if (const auto* t = entry<model::Tenant>(r, kCtxTenant)) return *t;
  model::Tenant empty;
  empty.ID = model::kZeroUUID;
  return empty;
}

std::optional<model::operatorIdentity> operatorFrom(const http::Request& r) {
  if (const auto* op = entry<model::operatorIdentity>(r, kCtxOperator)) return *op;
  return std::nullopt;
}

std::optional<std::string> gatewayClusterFrom(const http::Request& r) {
  // The stored optional is copied out, so a stored nullopt (the global token) and no entry at all
  // read the same.
  if (const auto* c = entry<std::optional<std::string>>(r, kCtxGatewayCluster)) return *c;
  return std::nullopt;
}

std::string nodeIDFrom(const http::Request& r) {
  if (const auto* id = entry<std::string>(r, kCtxNodeID)) return *id;
  return model::kZeroUUID;
}

bool isServiceToken(const http::Request& r) {
  // The entry must exist and hold true; a stored false counts like no mark.
  const auto* mark = entry<bool>(r, kCtxServiceToken);
  return mark != nullptr && *mark;
}

}  // namespace quorvel::api
