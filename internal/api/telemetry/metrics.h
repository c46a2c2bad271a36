#pragma once
// The metrics exposition page: the control plane's health in the text
// format of Prometheus, version 0.0.4.
#include "internal/api/handler.h"

namespace quorvel::api::telemetry {

// GET /metrics: six process counters and thirteen figures counted in the
// database now, each as a gauge, sorted by name. Always 200: a figure whose
// query fails within the request's 3-second budget is left out.
async::Task<void> handleMetrics(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::telemetry
