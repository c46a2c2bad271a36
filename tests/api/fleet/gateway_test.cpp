// The gateway's route records: the endpoint list as the statements join it.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/fleet/gateway.h"
#include "internal/json/writer.h"

namespace quorvel::api::fleet {
namespace {

TEST(GatewayRoutes, RecordOfJoinedUpstreams) {
  struct Case {
    const char* joined;
    const char* record;
  };
  const Case cases[] = {
      // No endpoint: no "upstream" member at all, an empty list.
      {"", R"({"host":"s3.example","upstreams":[],"tenant_id":"t","app_id":"a"})"},
      {",,", R"({"host":"s3.example","upstreams":[],"tenant_id":"t","app_id":"a"})"},
      {"a:1", R"({"host":"s3.example","upstream":"a:1","upstreams":["a:1"],"tenant_id":"t","app_id":"a"})"},
      // Empty items are dropped wherever they are, the first real one leads.
      {",a:1,,b:2,",
       R"({"host":"s3.example","upstream":"a:1","upstreams":["a:1","b:2"],"tenant_id":"t","app_id":"a"})"},
  };
  for (const Case& c : cases) {
    std::string text;
    json::Writer out(text);
    writeRoute(out, {"s3", ".", "example"}, c.joined, "t", "a");
    EXPECT_EQ(text, c.record) << "upstreams \"" << c.joined << "\"";
  }
}

}  // namespace
}  // namespace quorvel::api::fleet
