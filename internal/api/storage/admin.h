#pragma once
// Object storage seen from outside the tenant API: the edge gateway's S3
// feed (where the pool answers, the platform's credentials and its ready
// buckets) and the operators' views of pools and buckets. All reads.
#include "internal/api/handler.h"

namespace quorvel::api::storage {

// GET /v1/gateway/s3 (internal listener, gateway credential or token).
async::Task<void> handleGatewayS3(Server& s, Response& w, Request& r);
// GET /admin/s3pool: every pool row, oldest first.
async::Task<void> handleAdminS3Pool(Server& s, Response& w, Request& r);
// GET /admin/buckets: live buckets of every tenant, those needing attention
// first, at most kAdminBucketLimit.
async::Task<void> handleAdminBuckets(Server& s, Response& w, Request& r);
// GET /admin/buckets/{id}: the bucket with its tenant's slug and active keys.
async::Task<void> handleAdminBucketDetail(Server& s, Response& w, Request& r);

inline constexpr int kAdminBucketLimit = 200;

}  // namespace quorvel::api::storage
