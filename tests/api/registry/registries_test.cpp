// Registry tokens byte for byte, and where registry calls go.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/api/registry/registries.h"
#include "tests/support/registry_token.h"

namespace quorvel::api::registry {
namespace {

using testsupport::fromBase64URL;
using testsupport::hmacSHA256;

// Checks that a signed registry token is three base64url parts: a fixed header, claims in a fixed
// key order, and an HMAC-SHA256 over the first two parts. Also checks that the registry base is
// the configured setting, or else plain http to the host.
TEST(RegistryToken, PartsAreExactAndSigned) {
  const std::string key = "k3y with spaces\x01";
  // A fixed clock makes the expiry exact: 1700000000 plus the 300-second lifetime gives the
  // 1700000300 every case expects.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    std::vector<registryScope> scopes;
    std::string claims;
  };
  const std::vector<Case> cases = {
      {{{"platform/registry", std::vector<std::string>{"delete"}}},
       R"({"exp":1700000300,"scopes":[{"repo":"platform/registry","actions":["delete"]}],"sub":"cp"})"},
      {{{"", std::vector<std::string>{"pull"}}}, R"({"exp":1700000300,"scopes":[{"repo":"","actions":["pull"]}],"sub":"cp"})"},
      {{{"a<b>&c", std::vector<std::string>{"pull", "push"}}},
       R"({"exp":1700000300,"scopes":[{"repo":"a\u003cb\u003e\u0026c","actions":["pull","push"]}],"sub":"cp"})"},
  };
  for (const Case& tc : cases) {
    std::string token = signRegistryToken(key, "cp", std::chrono::seconds(300), tc.scopes, now);
    auto dot1 = token.find('.');
    auto dot2 = token.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos) << token;
    ASSERT_EQ(token.find('.', dot2 + 1), std::string::npos) << token;
    EXPECT_EQ(fromBase64URL(token.substr(0, dot1)), R"({"alg":"HS256","typ":"registry-token"})");
    EXPECT_EQ(fromBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1)), tc.claims);
    // The signature covers the header and claims parts as encoded text, including the dot between
    // them.
    EXPECT_EQ(fromBase64URL(token.substr(dot2 + 1)), hmacSHA256(key, token.substr(0, dot2)));
  }
}

TEST(RegistryToken, ServerTokenUsesTheConfiguredKeyAndLifetime) {
  config::Config cfg;
  cfg.RegistryHMACKey = "shared";
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string token = registryToken(cfg, "team/web", {"delete"});
  auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto dot2 = token.rfind('.');
  EXPECT_EQ(fromBase64URL(token.substr(dot2 + 1)), hmacSHA256("shared", token.substr(0, dot2)));
  auto claims = nlohmann::json::parse(fromBase64URL(token.substr(token.find('.') + 1, dot2 - token.find('.') - 1)));
  // Whole-second readings taken before and after the call bound the expiry, because the server
  // form reads the clock itself.
  EXPECT_GE(claims["exp"].get<long long>(), before.count() + 300);
  EXPECT_LE(claims["exp"].get<long long>(), after.count() + 300);
  EXPECT_EQ(claims["sub"], "cp");
  EXPECT_EQ(claims["scopes"], nlohmann::json::parse(R"([{"repo":"team/web","actions":["delete"]}])"));
}

TEST(RegistryBase, SettingElseHost) {
  config::Config cfg;
  cfg.RegistryHost = "registry.example";
  EXPECT_EQ(registryBase(cfg), "http://registry.example");
  // Once set, the base setting wins over the host and is returned unchanged.
  cfg.RegistryBase = "http://127.0.0.1:5050";
  EXPECT_EQ(registryBase(cfg), "http://127.0.0.1:5050");
}

}  // namespace
}  // namespace quorvel::api::registry
