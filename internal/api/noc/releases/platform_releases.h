#pragma once
// Platform releases, which group the component releases of one platform
// version, and each datacenter's release policy: the channel it follows
// and an optional desired platform version.
#include "internal/api/handler.h"

namespace quorvel::api::noc::releases {

// POST /v1/noc/platform-releases
async::Task<void> handleCreatePlatformRelease(Server& s, Response& w, Request& r);
// GET /v1/noc/platform-releases: the 100 newest, with their link counts.
async::Task<void> handleListPlatformReleases(Server& s, Response& w, Request& r);
// GET /v1/noc/platform-releases/{version}: one, with its component releases.
async::Task<void> handleGetPlatformRelease(Server& s, Response& w, Request& r);
// PUT /v1/noc/datacenters/{id}/release-policy
async::Task<void> handleSetReleasePolicy(Server& s, Response& w, Request& r);
// GET /v1/noc/datacenters/{id}/release-policy: the policy (defaults when
// none is set) and the platform version it makes effective.
async::Task<void> handleGetReleasePolicy(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc::releases
