#pragma once
// S3 access keys of a tenant. A key opens every bucket of its tenant; the
// routes sit under a bucket and check it on listing and creation only.
// Creation is the one call to the pool (Garage makes the key); the secret is
// shown once, in the creation answer. Rotation and deletion mark the key
// revoked and the worker program removes it from the pool.
#include "internal/api/handler.h"

namespace quorvel::api::storage {

// GET /v1/buckets/{id}/keys: the tenant's active keys, newest first, no secrets.
async::Task<void> handleListBucketKeys(Server& s, Response& w, Request& r);
// POST /v1/buckets/{id}/keys: 201, the key with its secret.
async::Task<void> handleCreateBucketKey(Server& s, Response& w, Request& r);
// POST /v1/buckets/{id}/keys/{keyId}/rotate: 200 {"status":"revoked"}.
async::Task<void> handleRotateBucketKey(Server& s, Response& w, Request& r);
// DELETE /v1/buckets/{id}/keys/{keyId}: 200 {"status":"revoked"}.
async::Task<void> handleDeleteBucketKey(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::storage
