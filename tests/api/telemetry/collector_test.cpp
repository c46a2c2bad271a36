// The pieces of the collector that need neither a database nor a peer: the
// collection period it settles on and the agent URLs it builds from the
// addresses that nodes report about themselves.
#include "internal/api/telemetry/collector.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace quorvel::api::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(Collector, Period) {
  struct Case {
    std::optional<std::string> setting;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 10s},
                                         {"1s", 1s},
                                         {"250ms", 250ms},
                                         {"0", 10s},
                                         {"0s", 10s},
                                         {"-5s", 10s},
                                         {"ten seconds", 10s},
                                         {"5", 10s}}) {
    std::map<std::string, std::string> env;
    if (c.setting) env["METRICS_COLLECT_INTERVAL"] = *c.setting;
    config::Config cfg = config::FromEnv([&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(collectPeriod(cfg), c.want) << c.setting.value_or("(unset)");
  }
}

// A node's address goes into the URL only as a host; anything that could
// steer the scrape elsewhere sends nothing.
TEST(Collector, NodeMetricsURL) {
  struct Case {
    const char* address;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.7", "http://10.0.0.7:6191/metrics"},
                                         {"::1", "http://[::1]:6191/metrics"},
                                         {"fd00::7", "http://[fd00::7]:6191/metrics"},
                                         {"node-7.dc1.example", "http://node-7.dc1.example:6191/metrics"},
                                         {"", ""},
                                         {"127.0.0.5:80/x?", ""},
                                         {"[::1]", ""},
                                         {"user@10.0.0.7", ""},
                                         {"10.0.0.7#x", ""},
                                         {" 10.0.0.7", ""},
                                         {"fe80::1%eth0", ""},
                                         {"node-.example", ""},
                                         {"10.0.0", ""}}) {
    EXPECT_EQ(nodeMetricsURL(c.address), c.want) << c.address;
  }
}

}  // namespace
}  // namespace quorvel::api::telemetry
