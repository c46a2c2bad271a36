#pragma once
// Who is calling: the records the middleware chains put into a request and
// handlers read back.
#include <string>

namespace quorvel::model {

// The authenticated tenant. Ids are UUIDs in canonical lower-case text.
// Limits holds the raw bytes of the tenant's limits JSON; it is filled only
// on the API-key path and stays empty on the session path.
struct Tenant {
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string Limits;
};

// The authenticated operator. For a service token it is a service identity:
// ID is the token's own id (no row of operators), Email "noc-service:<name>",
// Name "NOC service (<name>)", Role the token's role.
struct operatorIdentity {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string Role;
};

inline constexpr const char* kZeroUUID = "00000000-0000-0000-0000-000000000000";

}  // namespace quorvel::model
