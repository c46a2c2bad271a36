#pragma once
// Where the server reaches the peers beside it, and how long it gives a
// call to a peer. No setting changes these: a deployment always has them as
// below. A program that builds the server around its own peers (the tests,
// with fakes on ports of their own and limits they need not wait out) hands
// other values to Server::New and StartMetricsCollector.
#include <chrono>
#include <string>

namespace quorvel::config {

struct Outbound {
  // The local edge gateway's per-host counters, scraped by the metrics
  // collector.
  std::string GatewayMetricsURL = "http://127.0.0.1:6190/metrics";
  // The port node agents serve their per-VM samples on, and the one they
  // serve VM logs on.
  int AgentMetricsPort = 6191;
  int AgentLogPort = 6191;
  // The Grafana beside the control plane, behind "/admin/grafana/".
  std::string GrafanaHost = "127.0.0.1";
  unsigned short GrafanaPort = 3000;

  // One call to an object storage pool's admin API, body included.
  std::chrono::milliseconds S3PoolCall{std::chrono::seconds(15)};
  // One call to a remote control plane, body included.
  std::chrono::milliseconds RemoteCall{std::chrono::seconds(10)};
  // All calls of one release push or one rollout relay.
  std::chrono::milliseconds RemoteAction{std::chrono::seconds(20)};
  // A relayed read of a remote's list.
  std::chrono::milliseconds RemoteRead{std::chrono::seconds(15)};
  // One datacenter's fleet fetch; the call's own limit ends it first.
  std::chrono::milliseconds RemoteFleet{std::chrono::seconds(12)};
  // A whole fleet fan-out: the connection look-ups, then the fetches side
  // by side. Under the listener's write limit, so the views waiting for it
  // still answer.
  std::chrono::milliseconds RemoteFanOut{std::chrono::seconds(20)};

  bool operator==(const Outbound&) const = default;
};

}  // namespace quorvel::config
