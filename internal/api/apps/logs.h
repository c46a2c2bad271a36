#pragma once
// Build logs, pushed by node agents and stored per deployment, and runtime
// logs, fetched on demand from the agent that hosts an application's VM.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handler.h"
#include "internal/config/outbound.h"

namespace quorvel::api::apps {

// POST /agent/build-logs (internal listener, node chain): one batch of lines
// of a deployment the node has a task of; 204.
async::Task<void> handleBuildLogs(Server& s, Response& w, Request& r);
// GET /v1/deployments/{id}/logs: the newest build-log lines, oldest first
// ("limit" 1..5000, default 500).
async::Task<void> handleDeploymentLogs(Server& s, Response& w, Request& r);
// GET /v1/apps/{id}/logs: the console tail of the application's newest
// running VM, asked of its node agent ("tail" 1..2000, default 2000). Always
// 200: node-side trouble is reported in "source" and "error".
async::Task<void> handleAppLogs(Server& s, Response& w, Request& r);

// The bytes kept of one line.
inline constexpr std::size_t kMaxLogLineBytes = 4096;
// The lines kept of one runtime log answer.
inline constexpr std::size_t kMaxRuntimeLogLines = 2000;

// Terminal escape sequences removed, trailing line feeds, carriage returns
// and spaces removed, NUL characters dropped (a text column cannot hold
// them), then cut to at most kMaxLogLineBytes without splitting a UTF-8
// sequence.
std::string cleanLogLine(std::string_view line);

// The text cut at every line feed, each piece (empty ones included, and a
// last piece without a line feed unless it is empty) through cleanLogLine.
std::vector<std::string> splitNewlines(std::string_view text);

// An agent's answer as lines: trailing line feeds, carriage returns and
// spaces of the whole body removed (nothing left: no lines), then
// splitNewlines, of which the last kMaxRuntimeLogLines remain.
std::vector<std::string> splitLogLines(std::string_view body);

// The URL of a VM's log tail on the agent at nodeAddress, or "" when the
// address is neither an IP literal nor a DNS name (so that no stored address
// can steer the request to another path, port or user).
std::string agentLogURL(std::string_view nodeAddress, std::string_view vmID, long long tail,
                        int port = config::Outbound{}.AgentLogPort);

}  // namespace quorvel::api::apps
