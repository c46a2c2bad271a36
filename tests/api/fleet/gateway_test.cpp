// The gateway's endpoint lists and route records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/fleet/gateway.h"

namespace quorvel::api::fleet {
namespace {

TEST(GatewayRoutes, SplitUpstreams) {
  using List = std::vector<std::string>;
  EXPECT_EQ(splitUpstreams(""), List{});
  EXPECT_EQ(splitUpstreams("a:1"), List{"a:1"});
  EXPECT_EQ(splitUpstreams("a:1,,b:2"), (List{"a:1", "b:2"}));
  EXPECT_EQ(splitUpstreams(",a:1,"), List{"a:1"});
  EXPECT_EQ(splitUpstreams(",,"), List{});
}

TEST(GatewayRoutes, RecordLeavesOutUpstreamWhenThereIsNone) {
  GatewayRoute route;
  route.host = "s3.example";
  EXPECT_EQ(toJSON(route).dump(), R"({"host":"s3.example","upstreams":[],"tenant_id":"","app_id":""})");
  route.upstreams = {"10.0.0.1:3900", "10.0.0.2:3900"};
  EXPECT_EQ(toJSON(route).dump(),
            R"({"host":"s3.example","upstream":"10.0.0.1:3900","upstreams":["10.0.0.1:3900","10.0.0.2:3900"],)"
            R"("tenant_id":"","app_id":""})");
}

}  // namespace
}  // namespace quorvel::api::fleet
