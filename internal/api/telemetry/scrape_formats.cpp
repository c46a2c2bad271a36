// Readers of the gateway and agent scrape bodies.
#include "internal/api/telemetry/scrape_formats.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "internal/text/go_text.h"

namespace quorvel::api::telemetry {

namespace {

using model::AppMetrics;
using model::VmMetrics;

constexpr std::string_view kGatewayPrefix = "quorvel_gateway_";

struct GatewayFamily {
  std::string_view name;
  std::int64_t AppMetrics::*field;
};
constexpr GatewayFamily kGatewayFamilies[] = {
    {"quorvel_gateway_requests_by_host_total", &AppMetrics::Requests},
    {"quorvel_gateway_route_misses_by_host_total", &AppMetrics::Misses},
    {"quorvel_gateway_upstream_errors_by_host_total", &AppMetrics::Errors},
    {"quorvel_gateway_latency_ms_sum_by_host_total", &AppMetrics::LatSumMs},
    {"quorvel_gateway_latency_count_by_host_total", &AppMetrics::LatCount},
};

constexpr std::string_view kAgentPrefixes[] = {"quorvel_vm_", "quorvel_cache_", "quorvel_s3_"};

constexpr std::int64_t kBytesPerMiB = 1048576;

// How a family's value lands in the record; checked in this order, so a
// name that begins another's is listed after it.
enum class Reading { Integer, Float, MiB };
struct AgentFamily {
  std::string_view name;
  Reading reading;
  std::int64_t VmMetrics::*integer;
  double VmMetrics::*real;
};
constexpr AgentFamily kAgentFamilies[] = {
    {"quorvel_vm_vcpus", Reading::Integer, &VmMetrics::VCPUs, nullptr},
    {"quorvel_vm_mem_mib", Reading::Integer, &VmMetrics::MemMiB, nullptr},
    {"quorvel_vm_mem_used_mib", Reading::Integer, &VmMetrics::MemUsedMiB, nullptr},
    {"quorvel_vm_cpu_pct", Reading::Float, nullptr, &VmMetrics::CpuPct},
    {"quorvel_vm_disk_used_pct", Reading::Float, nullptr, &VmMetrics::DiskUsedPct},
    {"quorvel_vm_block_read_bytes_total", Reading::Integer, &VmMetrics::BlockRead, nullptr},
    {"quorvel_vm_block_write_bytes_total", Reading::Integer, &VmMetrics::BlockWrite, nullptr},
    {"quorvel_vm_net_rx_bytes_total", Reading::Integer, &VmMetrics::NetRx, nullptr},
    {"quorvel_vm_net_tx_bytes_total", Reading::Integer, &VmMetrics::NetTx, nullptr},
    {"quorvel_cache_used_memory_bytes", Reading::MiB, &VmMetrics::CacheUsedMemoryMiB, nullptr},
    {"quorvel_cache_maxmemory_bytes", Reading::MiB, &VmMetrics::CacheMaxMemoryMiB, nullptr},
    {"quorvel_cache_evicted_keys_total", Reading::Integer, &VmMetrics::CacheEvictions, nullptr},
    {"quorvel_cache_hit_ratio", Reading::Float, nullptr, &VmMetrics::CacheHitRatio},
    {"quorvel_s3_healthy", Reading::Integer, &VmMetrics::S3Healthy, nullptr},
};

bool beginsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// Calls fn with each line of the body: the pieces between line feeds, the
// last one too when the body does not end with a line feed.
template <class F>
void eachLine(std::string_view body, F fn) {
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    fn(body.substr(0, nl));
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
}

// The text after the line's last space, white space around it removed.
std::string_view valueOf(std::string_view line) {
  std::size_t sp = line.rfind(' ');
  return text::goTrimSpace(sp == std::string_view::npos ? line : line.substr(sp + 1));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::int64_t readInteger(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  for (char c : v) {
    if (!isDigit(c)) return 0;
  }
  // Digits only: parse the magnitude as unsigned, so that the lowest value
  // (whose magnitude is one beyond the highest) reads exactly.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  (void)end;
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  if (ec == std::errc::result_out_of_range || magnitude > kMaxMagnitude - (negative ? 0 : 1)) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  if (negative) return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Decimal or exponent notation: an optional sign, digits with an optional
// fraction (or a fraction alone), an optional exponent. No hexadecimal, no
// "inf" or "nan": those read 0 like any other text that is no number.
double readFloat(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < v.size() && isDigit(v[i])) ++i, ++intDigits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && isDigit(v[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return 0;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < v.size() && isDigit(v[i])) ++i, ++expDigits;
    if (expDigits == 0) return 0;
  }
  if (i != v.size()) return 0;
  // from_chars takes no leading "+".
  if (v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(out)) return 0;
  return out;
}

// The gateway family the line belongs to, or null.
const GatewayFamily* gatewayFamilyOf(std::string_view line) {
  for (const GatewayFamily& f : kGatewayFamilies) {
    if (beginsWith(line, f.name)) return &f;
  }
  return nullptr;
}

bool containsHostLabel(std::string_view line, std::string_view host) {
  // host="<host>" as one text: searched piece by piece to build no string.
  constexpr std::string_view kOpen = "host=\"";
  for (std::size_t at = line.find(kOpen); at != std::string_view::npos; at = line.find(kOpen, at + 1)) {
    std::string_view rest = line.substr(at + kOpen.size());
    if (beginsWith(rest, host) && rest.size() > host.size() && rest[host.size()] == '"') return true;
  }
  return false;
}

}  // namespace

AppMetrics parseGatewayHost(std::string_view body, std::string_view host) {
  AppMetrics out;
  eachLine(body, [&](std::string_view line) {
    if (!beginsWith(line, kGatewayPrefix) || !containsHostLabel(line, host)) return;
    std::int64_t value = readInteger(valueOf(line));
    if (const GatewayFamily* f = gatewayFamilyOf(line)) out.*(f->field) = value;
  });
  return out;
}

std::unordered_map<std::string, AppMetrics> parseGatewayHosts(std::string_view body,
                                                              const std::vector<std::string>& hosts) {
  std::unordered_map<std::string, AppMetrics> out;
  // A host is found through the text that follows host=" up to the next
  // double quote, which is the host itself whenever the line holds
  // host="<host>"; a host with a double quote of its own cannot be found
  // that way and is read alone.
  std::unordered_map<std::string_view, AppMetrics*> byText;
  std::vector<std::string_view> quoted;
  for (const std::string& h : hosts) {
    AppMetrics* slot = &out[h];
    if (h.find('"') == std::string::npos) {
      byText.emplace(h, slot);
    } else {
      quoted.push_back(h);
    }
  }
  constexpr std::string_view kOpen = "host=\"";
  eachLine(body, [&](std::string_view line) {
    if (!beginsWith(line, kGatewayPrefix)) return;
    const GatewayFamily* f = gatewayFamilyOf(line);
    if (f == nullptr) return;
    std::int64_t value = 0;
    bool valueRead = false;
    for (std::size_t at = line.find(kOpen); at != std::string_view::npos; at = line.find(kOpen, at + 1)) {
      std::string_view rest = line.substr(at + kOpen.size());
      std::size_t close = rest.find('"');
      if (close == std::string_view::npos) break;  // no later host="…" closes either
      auto it = byText.find(rest.substr(0, close));
      if (it == byText.end()) continue;
      if (!valueRead) {
        value = readInteger(valueOf(line));
        valueRead = true;
      }
      it->second->*(f->field) = value;
    }
  });
  for (std::string_view h : quoted) out[std::string(h)] = parseGatewayHost(body, h);
  return out;
}

std::map<std::string, VmMetrics> parseAgentVMs(std::string_view body) {
  std::map<std::string, VmMetrics> out;
  constexpr std::string_view kOpen = "vm=\"";
  eachLine(body, [&](std::string_view line) {
    bool taken = false;
    for (std::string_view p : kAgentPrefixes) taken = taken || beginsWith(line, p);
    if (!taken) return;
    std::size_t at = line.find(kOpen);
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + kOpen.size());
    std::size_t close = rest.find('"');
    if (close == std::string_view::npos) return;
    VmMetrics& vm = out[std::string(rest.substr(0, close))];
    std::string_view value = valueOf(line);
    for (const AgentFamily& f : kAgentFamilies) {
      if (!beginsWith(line, f.name)) continue;
      switch (f.reading) {
        case Reading::Integer: vm.*(f.integer) = readInteger(value); break;
        case Reading::MiB: vm.*(f.integer) = readInteger(value) / kBytesPerMiB; break;
        case Reading::Float: vm.*(f.real) = readFloat(value); break;
      }
      break;
    }
  });
  return out;
}

}  // namespace quorvel::api::telemetry
