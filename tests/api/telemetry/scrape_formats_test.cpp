// The readers of the gateway and agent scrape bodies, over the cases their
// peers produce: labels in any order, timestamps, repeated lines, values of
// the wrong kind, and bodies cut at the collector's cap.
#include "internal/api/telemetry/scrape_formats.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvel::api::telemetry {
namespace {

using model::AppMetrics;
using model::VmMetrics;

// The host every gateway case asks for.
constexpr const char* kHost = "web-acme.quorvel.local";

// Arguments follow AppMetrics' field order: requests, route misses, upstream errors, latency sum,
// latency count.
AppMetrics counters(std::int64_t requests, std::int64_t misses, std::int64_t errors, std::int64_t latSum,
                    std::int64_t latCount) {
  return AppMetrics{requests, misses, errors, latSum, latCount};
}

TEST(GatewayBody, CountersOfOneHost) {
  struct Case {
    const char* name;
    std::string body;
    AppMetrics want;
  };
  // The HELP and TYPE lines, another host's requests and a family without a host label leave the
  // result untouched. Only the five lines of kHost count, giving 42, 1, 3, 900 and 40.
  const std::string full =
      "# HELP quorvel_gateway_requests_by_host_total Requests.\n"
      "# TYPE quorvel_gateway_requests_by_host_total counter\n"
      "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 42\n"
      "quorvel_gateway_route_misses_by_host_total{host=\"web-acme.quorvel.local\"} 1\n"
      "quorvel_gateway_upstream_errors_by_host_total{host=\"web-acme.quorvel.local\"} 3\n"
      "quorvel_gateway_latency_ms_sum_by_host_total{host=\"web-acme.quorvel.local\"} 900\n"
      "quorvel_gateway_latency_count_by_host_total{host=\"web-acme.quorvel.local\"} 40\n"
      "quorvel_gateway_requests_by_host_total{host=\"api-acme.quorvel.local\"} 7\n"
      "quorvel_gateway_connections_total 12\n";
  // The label is matched as the text host="…" anywhere in the braces, so vhost matches too, but
  // the quoted value must equal the host in full. The last blank-separated field is the value, so
  // a trailing timestamp is read in its place. A later line of a family overwrites an earlier one,
  // even with other labels. Blanks, tabs, a trailing carriage return and a leading plus around the
  // value are accepted.
  const std::vector<Case> cases = {
      {"every family", full, counters(42, 1, 3, 900, 40)},
      {"empty body", "", counters(0, 0, 0, 0, 0)},
      {"no line of the host", "quorvel_gateway_requests_by_host_total{host=\"other.quorvel.local\"} 5\n",
       counters(0, 0, 0, 0, 0)},
      {"a longer label name ending in host counts",
       "quorvel_gateway_requests_by_host_total{code=\"200\",vhost=\"web-acme.quorvel.local\"} 9\n",
       counters(9, 0, 0, 0, 0)},
      {"a host that merely begins with it does not",
       "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local.evil\"} 9\n"
       "quorvel_gateway_requests_by_host_total{host=\"x.web-acme.quorvel.local\"} 8\n",
       counters(0, 0, 0, 0, 0)},
      {"a timestamp after the value is read as the value",
       "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 42 1700000000000\n",
       counters(1700000000000, 0, 0, 0, 0)},
      {"the later of two lines stands",
       "quorvel_gateway_upstream_errors_by_host_total{host=\"web-acme.quorvel.local\"} 5\n"
       "quorvel_gateway_upstream_errors_by_host_total{host=\"web-acme.quorvel.local\",code=\"502\"} 2\n",
       counters(0, 0, 2, 0, 0)},
      {"carriage returns and blanks around the value",
       "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"}  \t17\r\n"
       "quorvel_gateway_route_misses_by_host_total{host=\"web-acme.quorvel.local\"} +4\r\n",
       counters(17, 4, 0, 0, 0)},
      {"values that are no integer read 0",
       "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 4.5\n"
       "quorvel_gateway_route_misses_by_host_total{host=\"web-acme.quorvel.local\"} 1e3\n"
       "quorvel_gateway_upstream_errors_by_host_total{host=\"web-acme.quorvel.local\"} NaN\n"
       "quorvel_gateway_latency_ms_sum_by_host_total{host=\"web-acme.quorvel.local\"} 1_000\n"
       "quorvel_gateway_latency_count_by_host_total{host=\"web-acme.quorvel.local\"} --1\n",
       counters(0, 0, 0, 0, 0)},
      {"values beyond the range read as the nearest bound",
       "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 9223372036854775808\n"
       "quorvel_gateway_route_misses_by_host_total{host=\"web-acme.quorvel.local\"} -99999999999999999999999\n"
       "quorvel_gateway_upstream_errors_by_host_total{host=\"web-acme.quorvel.local\"} -9223372036854775808\n",
       counters(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                std::numeric_limits<std::int64_t>::min(), 0, 0)},
      {"only lines that begin with the prefix are taken",
       " quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 5\n"
       "#quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 6\n"
       "quorvel_gateway_open_connections{host=\"web-acme.quorvel.local\"} 7\n",
       counters(0, 0, 0, 0, 0)},
      {"a body cut inside its last line reads what is there",
       "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 42\n"
       "quorvel_gateway_upstream_errors_by_host_total{host=\"web-acme.quorvel.local\"} 12",
       counters(42, 0, 12, 0, 0)},
      {"a line without a space is its own value",
       "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"}", counters(0, 0, 0, 0, 0)},
  };
  // Text that is no plain integer (4.5, 1e3, NaN, 1_000, --1) reads 0. An integer beyond int64
  // clamps: 9223372036854775808 reads as the maximum and -99999999999999999999999 as the minimum.
  // A line must begin with one of the five by_host family names at its first column. An
  // unterminated last line is still read.
  for (const Case& c : cases) {
    // A line with no blank has no value apart from itself, and that text is no integer, so it
    // reads 0.
    EXPECT_EQ(parseGatewayHost(c.body, kHost), c.want) << c.name;
    // The reading of many hosts at once gives each what it gives alone.
    EXPECT_EQ(parseGatewayHosts(c.body, {kHost}).at(kHost), c.want) << c.name;
  }
}

// parseGatewayHosts reads a body once for thousands of hosts; whatever the
// labels look like, each host gets exactly what parseGatewayHost gives it.
TEST(GatewayBody, ManyHostsAtOnceAgreeWithOneAtATime) {
  // Hosts chosen to trip a joint reader: the label's own text, one with a quote, the empty host,
  // and one that no body names.
  const std::vector<std::string> hosts = {"a", "b", "host=", "c\"d", "", "web-acme.quorvel.local", "missing"};
  // Bodies with nested, unclosed and repeated host labels, an extra field after a value, duplicate
  // lines and a body cut inside a label; the last body is empty.
  const std::vector<std::string> bodies = {
      "quorvel_gateway_requests_by_host_total{host=\"a\",xhost=\"b\"} 3\n"
      "quorvel_gateway_upstream_errors_by_host_total{host=\"host=\"a\"} 4\n"
      "quorvel_gateway_route_misses_by_host_total{host=\"c\"d\"} 5\n"
      "quorvel_gateway_latency_count_by_host_total{host=\"\"} 6\n"
      "quorvel_gateway_latency_ms_sum_by_host_total{host=\"a} 7\n"
      "quorvel_gateway_requests_by_host_total{host=\"b\"} 8 9\n",
      "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 1\n"
      "quorvel_gateway_requests_by_host_total{host=\"web-acme.quorvel.local\"} 2\n"
      "quorvel_gateway_requests_by_host_total{host=\"a\",host=\"b\",host=\"a\"} 11\n"
      "quorvel_gateway_requests_by_host_total{host=\"",
      "",
  };
  for (const std::string& body : bodies) {
    const auto all = parseGatewayHosts(body, hosts);
    // Every host asked for gets an entry, even one no line names, so at() on the next line finds
    // each.
    ASSERT_EQ(all.size(), hosts.size());
    for (const std::string& host : hosts) EXPECT_EQ(all.at(host), parseGatewayHost(body, host)) << host;
  }
}

// Agent bodies are keyed by the vm label, and each VM's families fill one VmMetrics.
TEST(AgentBody, SamplesByVM) {
  VmMetrics full;
  full.VCPUs = 2;
  full.MemMiB = 1024;
  full.MemUsedMiB = 600;
  // Float families keep their fractions as sent.
  full.CpuPct = 12.345;
  full.DiskUsedPct = 99.999;
  full.BlockRead = 1000;
  full.BlockWrite = 2000;
  full.NetRx = 3000;
  full.NetTx = 4000;
  // The cache memory families are sent in bytes and stored in MiB, rounded down: 3221225472 bytes
  // is 3072 MiB, and 1048575 bytes, one byte short of a MiB, gives 0.
  full.CacheUsedMemoryMiB = 3072;
  full.CacheMaxMemoryMiB = 0;
  full.CacheEvictions = 17;
  full.CacheHitRatio = 0.75;
  full.S3Healthy = 1;
  // Default-constructed: the all-zero entry the cases expect.
  VmMetrics zero;
  // Only CpuPct is set. In the mixed-kind case, "2.0" on the integer vcpus family reads 0, while
  // "12" on the float cpu family reads 12.
  VmMetrics twelve;
  twelve.CpuPct = 12;

  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, VmMetrics> want;
  };
  // NaN, +Inf, 1e400 (beyond double range) and 0x10 all read 0, leaving vm a all zero. A vm label
  // with an unknown family still creates the VM; a line with no usable vm label creates none.
  // Families under quorvel_vm_, quorvel_cache_ and quorvel_s3_ are read, but quorvel_gateway_ and
  // quorvel_vmx are not.
  const std::vector<Case> cases = {
      {"every family",
       "# TYPE quorvel_vm_vcpus gauge\n"
       "quorvel_vm_vcpus{vm=\"vm-1\"} 2\n"
       "quorvel_vm_mem_mib{vm=\"vm-1\"} 1024\n"
       "quorvel_vm_mem_used_mib{vm=\"vm-1\"} 600\n"
       "quorvel_vm_cpu_pct{vm=\"vm-1\"} 12.345\n"
       "quorvel_vm_disk_used_pct{vm=\"vm-1\"} 99.999\n"
       "quorvel_vm_block_read_bytes_total{vm=\"vm-1\"} 1000\n"
       "quorvel_vm_block_write_bytes_total{vm=\"vm-1\"} 2000\n"
       "quorvel_vm_net_rx_bytes_total{vm=\"vm-1\"} 3000\n"
       "quorvel_vm_net_tx_bytes_total{vm=\"vm-1\"} 4000\n"
       "quorvel_cache_used_memory_bytes{vm=\"vm-1\"} 3221225472\n"
       "quorvel_cache_maxmemory_bytes{vm=\"vm-1\"} 1048575\n"
       "quorvel_cache_evicted_keys_total{vm=\"vm-1\"} 17\n"
       "quorvel_cache_hit_ratio{vm=\"vm-1\"} 0.75\n"
       "quorvel_s3_healthy{vm=\"vm-1\"} 1\n",
       {{"vm-1", full}}},
      {"empty body", "", {}},
      {"integers and floats read by their family's kind",
       "quorvel_vm_vcpus{vm=\"vm-2\"} 2.0\nquorvel_vm_cpu_pct{vm=\"vm-2\"} 12\n", {{"vm-2", twelve}}},
      {"floats that are no finite number read 0",
       "quorvel_vm_cpu_pct{vm=\"a\"} NaN\nquorvel_vm_disk_used_pct{vm=\"a\"} +Inf\n"
       "quorvel_cache_hit_ratio{vm=\"a\"} 1e400\nquorvel_vm_cpu_pct{vm=\"a\"} 0x10\n",
       {{"a", zero}}},
      {"a line without a vm label, or with an unterminated one, is ignored",
       "quorvel_vm_vcpus{node=\"n1\"} 4\nquorvel_vm_vcpus{vm=\"vm-3} 4\n", {}},
      {"an unknown family with a vm label makes an all-zero entry", "quorvel_vm_uptime_seconds{vm=\"vm-4\"} 99\n",
       {{"vm-4", zero}}},
      {"lines of other prefixes are skipped, even with a vm label",
       "quorvel_gateway_requests_total{vm=\"vm-5\"} 1\nquorvel_vmx{vm=\"vm-6\"} 1\n", {}},
      {"the VM id is the text up to the next quote, other labels anywhere",
       "quorvel_vm_vcpus{node=\"n\",vm=\"id with space\",x=\"y\"} 3\r\n", {{"id with space", [] {
                                                                            // The label value runs to the next quote, spaces
                                                                            // included, and the trailing carriage return leaves
                                                                            // the value 3 intact.
                                                                            VmMetrics v;
                                                                            v.VCPUs = 3;
                                                                            return v;
                                                                          }()}}},
  };
  // Whole maps are compared, so an extra VM fails as surely as a wrong figure.
  for (const Case& c : cases) EXPECT_EQ(parseAgentVMs(c.body), c.want) << c.name;
}

}  // namespace
}  // namespace quorvel::api::telemetry
