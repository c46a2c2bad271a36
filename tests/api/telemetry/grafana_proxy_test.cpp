// The Grafana proxy's rules for paths, redirects and the client's address.
#include "internal/api/telemetry/grafana_proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::api::telemetry::grafana {
namespace {

constexpr const char* kPrefix = kGrafanaPrefix;

TEST(GrafanaPaths, OnlyPathsBelowThePrefixWithoutDotSegmentsStay) {
  const struct {
    const char* decoded;
    bool stays;
  } cases[] = {
      {"/admin/grafana/", true},
      {"/admin/grafana/api/health", true},
      {"/admin/grafana/a..b/.x/", true},
      {"/admin/grafana", false},
      {"/admin/grafanax/api", false},
      {"/admin/grafana/../../api/admin", false},
      {"/admin/grafana/a/../../x", false},
      {"/admin/grafana/./x", false},
      {"/admin/grafana/x/..", false},
      {"/api/admin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathStaysUnder(c.decoded, kPrefix), c.stays) << c.decoded;
}

TEST(GrafanaPaths, TheDecodedPathIsEscapedAnew) {
  const struct {
    std::string decoded;
    const char* sent;
  } cases[] = {
      {"/admin/grafana/d/abc-1_2.~x", "/admin/grafana/d/abc-1_2.~x"},
      {"/admin/grafana/a b?c#d%e", "/admin/grafana/a%20b%3Fc%23d%25e"},
      {"/admin/grafana/$&+,:;=@", "/admin/grafana/$&+,:;=@"},
      {"/admin/grafana/\xc3\xa9", "/admin/grafana/%C3%A9"},
      {std::string("/admin/grafana/\0x", 17), "/admin/grafana/%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.decoded), c.sent) << c.decoded;
}

TEST(GrafanaAnswers, RedirectsWithoutThePrefixGetIt) {
  const struct {
    const char* location;
    const char* rewritten;
  } cases[] = {
      {"/login", "/admin/grafana/login"},
      {"/", "/admin/grafana/"},
      {"/admin/grafana/x", "/admin/grafana/x"},
      {"https://other/x", "https://other/x"},
      {"login", "login"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteLocation(c.location, kPrefix), c.rewritten) << c.location;
}

TEST(GrafanaAnswers, TheClientsAddressWithoutItsPort) {
  EXPECT_EQ(clientIP("192.0.2.1:40000"), "192.0.2.1");
  EXPECT_EQ(clientIP("[::1]:8080"), "::1");
  EXPECT_EQ(clientIP("192.0.2.1"), "192.0.2.1");
}

}  // namespace
}  // namespace quorvel::api::telemetry::grafana
