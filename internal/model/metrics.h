#pragma once
// The samples of the metrics pipeline: an application's traffic counters as
// the edge gateway keeps them and one VM's resource figures as its node agent
// reports them. The collector writes them into app_metrics and vm_metrics;
// the tenant and operator views read them back.
#include <cstdint>
#include <string>

namespace quorvel::model {

// Cumulative counters: they only grow while the gateway runs and start
// again from 0 when it restarts.
struct AppMetrics {
  std::int64_t Requests = 0;
  std::int64_t Misses = 0;
  std::int64_t Errors = 0;
  std::int64_t LatSumMs = 0;
  std::int64_t LatCount = 0;

  bool operator==(const AppMetrics&) const = default;
};

// One sample of one VM. The block and network figures and the cache
// evictions are cumulative counters; the others are current values.
struct VmMetrics {
  std::string AppID;  // left empty by the collector; readers fill it
  std::int64_t VCPUs = 0;
  std::int64_t MemMiB = 0;
  std::int64_t BlockRead = 0;
  std::int64_t BlockWrite = 0;
  std::int64_t NetRx = 0;
  std::int64_t NetTx = 0;
  double CpuPct = 0;
  std::int64_t MemUsedMiB = 0;
  double DiskUsedPct = 0;
  std::int64_t CacheUsedMemoryMiB = 0;
  std::int64_t CacheMaxMemoryMiB = 0;
  std::int64_t CacheEvictions = 0;
  double CacheHitRatio = 0;
  std::int64_t S3Healthy = 0;

  bool operator==(const VmMetrics&) const = default;
};

}  // namespace quorvel::model
