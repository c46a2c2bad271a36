#pragma once
// The metrics exposition page: the control plane's health in the text
// format of Prometheus, version 0.0.4.
#include "internal/async/async.h"

namespace quorvel::http {
struct Request;
struct Response;
}  // namespace quorvel::http

namespace quorvel::api {
class Server;
}

namespace quorvel::api::telemetry {

// GET /metrics: six process counters and thirteen figures counted in the
// database now, each as a gauge, sorted by name. Always 200: a figure whose
// query fails within the request's 3-second budget is left out.
async::Task<void> handleMetrics(Server& s, http::Response& w, http::Request& r);

}  // namespace quorvel::api::telemetry
