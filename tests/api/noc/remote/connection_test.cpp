/*
 * Table tests for two helpers of remote connections. firstHTTPSURL reads stored JSON text,
 * expected to be a list of endpoints, and returns the first http or https entry that has a host,
 * trimmed and with one trailing slash removed. It returns "" for anything that is not such a list.
 * isClusterInternal accepts names that resolve only inside the cluster and rejects every IP
 * address.
 */
#include "internal/api/noc/remote/connection.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::api::noc::remote {
namespace {

// Skipped entries include non-string items, other schemes, URLs with no host and hosts with a
// space. The scheme matches in any case, and the URL keeps the casing it was stored with.
TEST(FirstHTTPSURL, PicksTheFirstHTTPURLWithAHost) {
  struct Case {
    std::string stored;
    std::string want;
  } cases[] = {
      {"[]", ""},
      {"  null ", ""},
      {"{}", ""},
      {"not json", ""},
      {R"(["ftp://a.example", "https://b.example/"])", "https://b.example"},
      // Stored as sent, called without the spaces.
      {R"([" https://cp.example:8443/base/ "])", "https://cp.example:8443/base"},
      // Host and port without a scheme read as an opaque URL: no host.
      {R"(["cp.example:8443", "http://cp.ns.svc"])", "http://cp.ns.svc"},
      {R"(["https:///only-a-path", "https://x.example//"])", "https://x.example/"},
      {R"(["HTTPS://CP.Example/"])", "HTTPS://CP.Example"},
      {R"(["https://bad host.example", 7, "http://10.0.0.5:8082"])", "http://10.0.0.5:8082"},
      // A comma inside a URL no longer splits it.
      {R"(["https://cp.example/a,b"])", "https://cp.example/a,b"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstHTTPSURL(c.stored), c.want) << c.stored;
}

// Names count as internal with an optional port, surrounding spaces or any letter case. Bare names
// and IP literals never count, whether IPv4, bracketed IPv6 or loopback.
TEST(IsClusterInternal, NamesOnlyNeverAddresses) {
  struct Case {
    std::string host;
    bool internal;
  } cases[] = {
      {"localhost", true},         {"LOCALHOST:8443", true},        {" cp.ns.svc ", true},
      {"cp.ns.svc:443", true},     {"cp.ns.svc.cluster.local", true}, {"api.cluster.local:80", true},
      {"127.0.0.1", false},        {"127.0.0.1:8080", false},       {"[::1]:8080", false},
      {"10.0.0.5", false},         {"svc", false},                  {"cp.example", false},
      {"my-svc.example", false},   {"localhost.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isClusterInternal(c.host), c.internal) << c.host;
}

}  // namespace
}  // namespace quorvel::api::noc::remote
