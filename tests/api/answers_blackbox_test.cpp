// The list and feed answers, and the single records written by the same
// code, byte for byte: each route over the rows of
// testdata/answers/fixture.sql gives exactly the bytes of its file beside
// the fixture (what the routes answered before their answers were written
// as they are sent), GET with its body and HEAD with the same
// Content-Length.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/deploy_fixtures.h"
#include "tests/support/files.h"

namespace quorvel {
namespace {

using testsupport::readFile;

using testsupport::bearer;
using testsupport::HttpResult;
using testsupport::httpRequest;

constexpr const char* kGatewayToken = "answers-gateway-token";
constexpr const char* kObserverToken = "answers-observer-token";
const std::string kDir = std::string(QUORVEL_SOURCE_DIR) + "/tests/api/testdata/answers/";

// Where two texts first differ, with a little of each around it.
std::string firstDifference(const std::string& want, const std::string& got) {
  std::size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  const std::size_t from = at < 40 ? 0 : at - 40;
  return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size()) + ", first difference at byte " +
         std::to_string(at) + "\n  want: " + want.substr(from, 120) + "\n  got:  " + got.substr(from, 120);
}

class ListAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack_ = new testsupport::DeployStack({{"GATEWAY_TOKEN", kGatewayToken},
                                              {"ROUTE_DOMAIN", "apps.test"},
                                              // The fixture's samples are of a fixed day, long past.
                                              {"METRICS_RETENTION", "876000h"}});
    ASSERT_TRUE(stack_->ok());
    // One statement at a time: each ends its line with a semicolon.
    const std::string fixture = readFile(kDir + "fixture.sql");
    ASSERT_FALSE(fixture.empty());
    std::size_t from = 0;
    for (std::size_t end; (end = fixture.find(";\n", from)) != std::string::npos; from = end + 2) {
      stack_->sql().rows(fixture.substr(from, end - from));
    }
  }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }
  static testsupport::DeployStack* stack_;
};
testsupport::DeployStack* ListAnswers::stack_ = nullptr;

TEST_F(ListAnswers, ByteIdenticalToTheirRecordedAnswers) {
  struct Case {
    const char* file;
    bool internal;
    const char* path;
    const char* credential;
  };
  const Case cases[] = {
      // Escapes, non-ASCII, integers past 2^53, float forms, stored
      // documents, nulls and left-out members, secrets of every state.
      {"apps", false, "/v1/apps", "answers-acme-key"},
      {"apps-empty", false, "/v1/apps", "answers-void-key"},
      {"app-web", false, "/v1/apps/ab000000-0000-4000-8000-000000000001", "answers-acme-key"},
      {"custom-domains-web", false, "/v1/apps/ab000000-0000-4000-8000-000000000001/custom-domains",
       "answers-acme-key"},
      // The other tenant lists and their single records.
      {"databases", false, "/v1/databases", "answers-acme-key"},
      {"databases-empty", false, "/v1/databases", "answers-void-key"},
      {"database-main", false, "/v1/databases/db000000-0000-4000-8000-000000000001", "answers-acme-key"},
      {"caches", false, "/v1/caches", "answers-acme-key"},
      {"cache-one", false, "/v1/caches/cc000000-0000-4000-8000-000000000001", "answers-acme-key"},
      {"projects", false, "/v1/projects", "answers-acme-key"},
      {"project-staging", false, "/v1/projects/0b000000-0000-4000-8000-000000000001", "answers-acme-key"},
      {"deployments-web", false, "/v1/apps/ab000000-0000-4000-8000-000000000001/deployments", "answers-acme-key"},
      {"deployments-worker", false, "/v1/apps/ab000000-0000-4000-8000-000000000002/deployments",
       "answers-acme-key"},
      {"deployment-stopped", false, "/v1/deployments/de000000-0000-4000-8000-000000000005", "answers-acme-key"},
      {"volumes-web", false, "/v1/apps/ab000000-0000-4000-8000-000000000001/volumes", "answers-acme-key"},
      {"images-web", false, "/v1/apps/ab000000-0000-4000-8000-000000000001/images", "answers-acme-key"},
      {"nodes", true, "/v1/nodes", kGatewayToken},
      {"buckets", false, "/v1/buckets", "answers-acme-key"},
      {"bucket-keys", false, "/v1/buckets/b0000000-0000-4000-8000-000000000001/keys", "answers-acme-key"},
      {"admin-buckets", false, "/admin/buckets", kGatewayToken},
      {"admin-bucket-media", false, "/admin/buckets/b0000000-0000-4000-8000-000000000001", kGatewayToken},
      {"secrets-zeta", false, "/v1/secrets", "answers-zeta-key"},
      {"secret-lapsed", false, "/v1/secrets/5e000000-0000-4000-8000-000000000004?value=false", "answers-zeta-key"},
      {"secret-broken", false, "/v1/secrets/5e000000-0000-4000-8000-000000000005?value=false", "answers-zeta-key"},
      {"kms-keys-zeta", false, "/v1/kms/keys", "answers-zeta-key"},
      // Feeds of several streamed pieces.
      {"gateway-routes", true, "/v1/gateway/routes", kGatewayToken},
      {"gateway-custom-domains", true, "/v1/gateway/custom-domains", kGatewayToken},
      {"gateway-databases", true, "/v1/gateway/databases", kGatewayToken},
      {"gateway-caches", true, "/v1/gateway/caches", kGatewayToken},
      // Answers written from what the handler gathered beside its rows.
      {"me-metrics", false, "/v1/me/metrics", "answers-acme-key"},
      {"me-metrics-empty", false, "/v1/me/metrics", "answers-void-key"},
      {"noc-slos", false, "/v1/noc/slos", kObserverToken},
      {"noc-slos-none", false, "/v1/noc/slos?datacenter_id=dc000000-0000-4000-8000-0000000000ff", kObserverToken},
      {"noc-rollouts", false, "/v1/noc/rollouts", kObserverToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string want = readFile(kDir + c.file + ".json");
    ASSERT_FALSE(want.empty());
    const std::string url = c.internal ? stack_->internal(c.path) : stack_->pub(c.path);
    HttpResult got = httpRequest("GET", url, bearer(c.credential));
    ASSERT_EQ(got.status, 200) << got.body << got.error;
    EXPECT_EQ(got.header("content-type"), "application/json; charset=utf-8");
    if (got.body != want) {
      // Kept for a diff against the recorded answer.
      const std::string actual = ::testing::TempDir() + c.file + ".actual";
      std::ofstream(actual, std::ios::binary) << got.body;
      ADD_FAILURE() << firstDifference(want, got.body) << "\n  the whole answer is in " << actual;
    }
    HttpResult head = httpRequest("HEAD", url, bearer(c.credential));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(want.size()));
    EXPECT_EQ(head.body, "");
  }
}

}  // namespace
}  // namespace quorvel
