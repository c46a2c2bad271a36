#pragma once
// The row a tenant's secrets or keys route names by id.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/handler.h"
#include "internal/db/db.h"

namespace quorvel::api::secrets {

// The rows of sql ($1 the id, $2 the tenant), at least one, or
// ClientError{404, notFound}: a read that fails answers as a missing row
// does (and is logged), so the routes never tell the two apart.
async::Task<db::Result> tenantRowOr404(Server& s, Request& r, const char* sql, const std::string& id,
                                       const std::string& tenantID, const char* notFound);

// The end of a deletion: the row marked by sql ($1 the id, $2 the tenant),
// the tenant's event, and 204.
async::Task<void> answerDeleted(Server& s, Response& w, Request& r, const char* sql, const std::string& id,
                                const std::string& tenantID, const char* eventType, nlohmann::json event);

}  // namespace quorvel::api::secrets
