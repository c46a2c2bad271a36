// The caller entries that middleware chains leave for handlers.
#include "internal/api/request_context.h"

#include <gtest/gtest.h>

namespace quorvel::api {
namespace {

// Checks the getters that read caller entries from a request's value map. With nothing stored,
// each gives an empty value: the zero UUID, empty strings, no operator, no cluster, false. Stored
// entries come back under their keys, and an entry of the wrong type reads as absent.
TEST(RequestContext, NothingPutGivesTheEmptyValues) {
  http::Request r;
  auto t = tenantFrom(r);
  EXPECT_EQ(t.ID, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(t.Slug, "");
  EXPECT_EQ(t.Name, "");
  EXPECT_EQ(t.Limits, "");
  EXPECT_FALSE(operatorFrom(r).has_value());
  EXPECT_EQ(nodeIDFrom(r), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(gatewayClusterFrom(r).has_value());
  EXPECT_FALSE(isServiceToken(r));
}

TEST(RequestContext, EntriesComeBackUnderTheirKeys) {
  http::Request r;
  withTenant(r, model::Tenant{"t-id", "acme", "Acme", "{}"});
  withNodeID(r, "n-id");
  withOperator(r, model::operatorIdentity{"o-id", "ops@example.com", "Ops", "admin"});
  withGatewayCluster(r, std::string("c-id"));
  withServiceToken(r);
  EXPECT_EQ(tenantFrom(r).Slug, "acme");
  EXPECT_EQ(tenantFrom(r).Limits, "{}");
  EXPECT_EQ(nodeIDFrom(r), "n-id");
  ASSERT_TRUE(operatorFrom(r));
  EXPECT_EQ(operatorFrom(r)->Role, "admin");
  EXPECT_EQ(gatewayClusterFrom(r), "c-id");
  EXPECT_TRUE(isServiceToken(r));
  // The five entries sit under keys 0 to 3 and 100, one each, so no two setters share a slot.
  EXPECT_EQ(r.values.count(0) + r.values.count(1) + r.values.count(2) + r.values.count(3) + r.values.count(100), 5u);

  // The global gateway token puts an entry without a cluster.
  withGatewayCluster(r, std::nullopt);
  EXPECT_FALSE(gatewayClusterFrom(r).has_value());
}

TEST(RequestContext, AnEntryOfAnotherTypeCountsAsAbsent) {
  http::Request r;
  r.values[kCtxTenant] = std::string("not a tenant");
  r.values[kCtxNodeID] = 42;
  r.values[kCtxOperator] = model::Tenant{};
  // The cluster entry must be an optional string; a bare string is ignored.
  r.values[kCtxGatewayCluster] = std::string("a bare id, not an optional");
  r.values[kCtxServiceToken] = std::string("true");
  EXPECT_EQ(tenantFrom(r).ID, model::kZeroUUID);
  EXPECT_EQ(nodeIDFrom(r), model::kZeroUUID);
  EXPECT_FALSE(operatorFrom(r));
  EXPECT_FALSE(gatewayClusterFrom(r));
  EXPECT_FALSE(isServiceToken(r));
  // Only a stored true counts: a boolean false is as absent as the string above.
  r.values[kCtxServiceToken] = false;
  EXPECT_FALSE(isServiceToken(r));
}

}  // namespace
}  // namespace quorvel::api
