#pragma once
// The process-wide counters of the agent protocol and the deployment life,
// exported by the metrics endpoint. Each is updated with one atomic add, so
// any handler on any I/O thread may count without a lock.
#include <atomic>
#include <cstdint>

namespace quorvel::api::counters {

inline std::atomic<std::uint64_t> heartbeatsTotal{0};          // quorvel_heartbeats_total
inline std::atomic<std::uint64_t> tasksClaimedTotal{0};        // quorvel_tasks_claimed_total
inline std::atomic<std::uint64_t> tasksFailedTotal{0};         // quorvel_tasks_failed_total
inline std::atomic<std::uint64_t> deploymentsRunning{0};       // quorvel_deployments_running
inline std::atomic<std::uint64_t> deploymentsFailedTotal{0};   // quorvel_deployments_failed_total
inline std::atomic<std::uint64_t> deploymentsCreatedTotal{0};  // quorvel_deployments_created_total

// Adds one; relaxed, since nothing is ordered by a counter.
inline void add(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

}  // namespace quorvel::api::counters
