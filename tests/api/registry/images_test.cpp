// The reading of internal-registry image references: the repository and
// tag a registry call names, and the repository an application's image
// lives in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/api/registry/images.h"

namespace quorvel::api::registry {
namespace {

TEST(RegistryRef, RepositoryAndTag) {
  struct Case {
    std::string ref;
    bool ok;
    std::string repo, tag;
  };
  const std::vector<Case> cases = {
      {"registry.test/library/web:stable", true, "library/web", "stable"},
      {"registry.test/team/web:1:2", true, "team/web", "1:2"},
      {"registry.test/team/web:1?x", true, "team/web", "1?x"},
      {"registry.test:5000/web:1", true, "web", "1"},  // the port's colon comes before the "/"
      {"registry.test/web", false, "", ""},
      {"registry.test", false, "", ""},
      {"registry.test/web:", false, "", ""},
      {"registry.test/web:1/2", false, "", ""},
  };
  for (const Case& tc : cases) {
    auto ref = registryRefOf(tc.ref);
    ASSERT_EQ(ref.has_value(), tc.ok) << tc.ref;
    if (ref) {
      EXPECT_EQ(ref->repo, tc.repo) << tc.ref;
      EXPECT_EQ(ref->tag, tc.tag) << tc.ref;
    }
  }
}

TEST(RegistryRepoOf, NamesTheRepository) {
  struct Case {
    std::string image;
    std::optional<std::string> repo;
  };
  const std::vector<Case> cases = {
      {"registry.test/team/web:1.2", "team/web"},
      {"registry.test/team/web@sha256:abc", "team/web"},
      {"registry.test/team/web:1@sha256:abc", "team/web"},
      {"registry.test/team/web", "team/web"},
      {"docker.io/library/nginx:1", std::nullopt},
      {"registry.test/team/web:1/x", "team/web:1/x"},  // not a tag: it holds "/"
  };
  for (const Case& tc : cases) EXPECT_EQ(registryRepoOf(tc.image, "registry.test"), tc.repo) << tc.image;
}

}  // namespace
}  // namespace quorvel::api::registry
