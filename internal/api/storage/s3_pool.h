#pragma once
// The object-storage pool as the tenant routes, the gateway feed and the
// operator views see it: which pool a tenant's bucket goes to, the client of
// its administration API, and the S3 address and region handed to tenants.
#include <cstdint>
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"
#include "internal/garage/client.h"

namespace quorvel::config {
struct Config;
}

namespace quorvel::api::storage {

inline constexpr const char* kErrNoPool = "no object storage pool provisioned yet";
inline constexpr const char* kErrNoPoolEndpoint = "s3 pool has no operational endpoint";
inline constexpr const char* kErrPoolTokenUnwrap = "s3 pool token unwrap failed";

// The pool a tenant's buckets and keys are made on.
struct S3Pool {
  std::string id;
  std::string slug;
  std::string version;
  std::string status;
  int64_t port = 0;    // the stable host port; 0 when the row has none
  std::string nodeIP;  // of the node running the pool's deployment; "" when none
};

// The oldest pool that is neither deleted nor retired, whatever else its
// status. Throws ClientError{503, kErrNoPool} when there is none or the read
// fails: either way there is no pool to put anything on.
async::Task<S3Pool> tenantS3Pool(Server& s, ctx::Ctx c);

// The administration client of the pool: its token unwrapped, its address
// from QUORVEL_S3_ADMIN_BASE or else the node's IP and the stable port.
// Throws ClientError{503, ...} with kErrPoolTokenUnwrap or kErrNoPoolEndpoint;
// a failed read of the row is thrown as it comes.
async::Task<garage::Client> s3PoolClient(Server& s, ctx::Ctx c, S3Pool pool);

// Where tenants reach the pool's S3 API through the edge gateway:
// "https://s3.<route domain>" in production, "s3.<route domain>" otherwise.
std::string s3Endpoint(const config::Config& cfg);
// The region reported with buckets, keys and the gateway feed.
const std::string& s3Region(const config::Config& cfg);

}  // namespace quorvel::api::storage
