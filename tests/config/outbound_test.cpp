// Where a deployment's server reaches the peers beside it and how long it
// gives a call to one: the record every server is built with. Tests that
// meet these limits run with shorter ones (tests/support/quick_outbound.h)
// and put their fake peers on ports of their own, so the values themselves
// are held here.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/config/outbound.h"

namespace quorvel::config {
namespace {

using namespace std::chrono_literals;

TEST(Outbound, ADeploymentsPeersAndLimits) {
  const Outbound o;
  EXPECT_EQ(o.GatewayMetricsURL, "http://127.0.0.1:6190/metrics");
  EXPECT_EQ(o.AgentMetricsPort, 6191);
  EXPECT_EQ(o.AgentLogPort, 6191);
  EXPECT_EQ(o.GrafanaHost, "127.0.0.1");
  EXPECT_EQ(o.GrafanaPort, 3000);
  EXPECT_EQ(o.S3PoolCall, 15s);
  EXPECT_EQ(o.RemoteCall, 10s);
  EXPECT_EQ(o.RemoteAction, 20s);
  EXPECT_EQ(o.RemoteRead, 15s);
  EXPECT_EQ(o.RemoteFleet, 12s);
  EXPECT_EQ(o.RemoteFanOut, 20s);
}

}  // namespace
}  // namespace quorvel::config
