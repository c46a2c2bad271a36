#pragma once
// The calling tenant's traffic and VM samples, as the metrics collector
// stored them, over the whole retention window.
#include "internal/api/handler.h"

namespace quorvel::api::telemetry {

// GET /v1/me/metrics: {"apps", "series", "vm_series", "vms"}, each an
// object keyed by application or VM id (empty when there is nothing):
// every application's newest counters and all its samples as [ms, requests,
// errors]; every VM's newest sample with the application of its deployment,
// and all its samples as ten integers (CPU and disk percent × 100). Managed
// databases show their VMs but not their traffic.
async::Task<void> handleMeMetrics(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::telemetry
