#pragma once
// A tenant's S3 buckets on the shared object-storage pool. The server keeps
// the records only: every change leaves a bucket provisioning, and the
// worker program makes, reconfigures or removes the bucket in the pool and
// reports it ready or degraded.
#include <cstdint>

#include "internal/api/handler.h"

namespace quorvel::api::storage {

// Bounds of a bucket's settings.
inline constexpr int64_t kMaxQuotaBytes = int64_t{1} << 50;
inline constexpr int64_t kMaxRetentionDays = 36500;

// POST /v1/buckets: 202, the new bucket's summary.
async::Task<void> handleCreateBucket(Server& s, Response& w, Request& r);
// GET /v1/buckets: the tenant's live buckets, newest first.
async::Task<void> handleListBuckets(Server& s, Response& w, Request& r);
// GET /v1/buckets/{id}
async::Task<void> handleGetBucket(Server& s, Response& w, Request& r);
// PATCH /v1/buckets/{id}: new quota and retention; 200 {"status":"provisioning"}.
async::Task<void> handlePatchBucket(Server& s, Response& w, Request& r);
// DELETE /v1/buckets/{id}: 200 {"status":"deleted"}.
async::Task<void> handleDeleteBucket(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::storage
