#pragma once
// Arbitrary bytes through both scrape readers, as a gateway or agent body.
// Shared by the libFuzzer target and the test that replays its corpus. Any
// input must end without a crash or a hang, and reading many hosts at once
// must give each host exactly what reading it alone gives: the hosts tried
// are every text that follows host=" on a line, and a few fixed ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/telemetry/scrape_formats.h"

namespace quorvel::api::telemetry {

// "" when the readers agree, else the host they disagree on.
inline std::string fuzzScrapeFormats(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> hosts = {"", "a", "web-acme.quorvel.local", "x\"y"};
  constexpr std::string_view kOpen = "host=\"";
  for (std::size_t at = body.find(kOpen); at != std::string_view::npos && hosts.size() < 64;
       at = body.find(kOpen, at + 1)) {
    std::string_view rest = body.substr(at + kOpen.size());
    hosts.emplace_back(rest.substr(0, rest.find_first_of("\"\n")));
  }
  const auto all = parseGatewayHosts(body, hosts);
  for (const std::string& h : hosts) {
    if (!(all.at(h) == parseGatewayHost(body, h))) return h;
  }
  (void)parseAgentVMs(body);
  return "";
}

}  // namespace quorvel::api::telemetry
