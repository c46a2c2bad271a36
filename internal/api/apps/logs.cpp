// Build logs and runtime logs.
#include "internal/api/apps/logs.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/values.h"
#include "internal/config/go_parse.h"
#include "internal/db/db.h"
#include "internal/httpclient/client.h"
#include "internal/log/logger.h"
#include "internal/text/ascii.h"
#include "internal/text/url_host.h"
#include "internal/text/uuid.h"

namespace quorvel::api::apps {

namespace {

// Any task, of any type and state, ties the node to the deployment: a builder
// may push its last lines after the task has finished.
const char* const kSelectNodeHasTask =
    "SELECT EXISTS (SELECT 1 FROM tasks WHERE deployment_id = $1 AND node_id = $2)";
// One statement, so a batch is stored whole or not at all; $2 is a JSON array
// of the lines, inserted in its order (the id gives the reading order).
const char* const kInsertBuildLogs =
    "INSERT INTO build_logs (deployment_id, line) "
    "SELECT $1::uuid, u.line FROM json_array_elements_text($2::json) WITH ORDINALITY AS u(line, n) ORDER BY u.n";
const char* const kSelectTenantDeploymentExists =
    "SELECT EXISTS (SELECT 1 FROM deployments d JOIN apps a ON a.id = d.app_id WHERE d.id = $1 AND a.tenant_id = $2)";
// The newest `limit` lines, handed back oldest first.
const char* const kSelectBuildLogTail =
    "SELECT line, created_at FROM ("
    " SELECT id, line, created_at FROM build_logs WHERE deployment_id = $1 ORDER BY id DESC LIMIT $2"
    ") b ORDER BY id";
// The newest running VM of the application and the address of its node
// (empty when the row names no node).
const char* const kSelectNewestRunningVM =
    "SELECT d.vm_id, coalesce(n.ip, '') FROM deployments d LEFT JOIN nodes n ON n.id = d.node_id "
    "WHERE d.app_id = $1 AND d.tenant_id = $2 AND d.status = 'running' AND d.vm_id IS NOT NULL "
    "ORDER BY d.created_at DESC, d.replica_index DESC LIMIT 1";

constexpr std::size_t kMaxUploadLines = 200;
constexpr long long kDefaultBuildLogLimit = 500;
constexpr long long kMaxBuildLogLimit = 5000;
constexpr long long kMaxTail = static_cast<long long>(kMaxRuntimeLogLines);

// The agent must answer within this, or the tenant hears "unreachable".
const httpclient::Client& agentLogClient() {
  static const httpclient::Client client(httpclient::Options{std::chrono::seconds(4), std::size_t{1} << 20});
  return client;
}

bool trailingBlank(char c) { return c == '\n' || c == '\r' || c == ' '; }

std::string_view trimTrailingBlanks(std::string_view s) {
  while (!s.empty() && trailingBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string withoutEscapes(std::string_view line) {
  std::string out(line);
  re2::RE2::GlobalReplace(&out, ansiEscapePattern, "");
  return out;
}

// A query number in [1, max], else the default.
long long boundedQueryNumber(const Request& r, std::string_view name, long long fallback, long long max) {
  std::optional<int64_t> n = config::parseGoInt(r.query(name));
  if (!n || *n < 1 || *n > max) return fallback;
  return *n;
}

nlohmann::ordered_json runtimeAnswer(const char* source) {
  return nlohmann::ordered_json{{"lines", nlohmann::ordered_json::array()}, {"source", source}};
}

nlohmann::ordered_json runtimeFailure(const char* source, const std::string& error) {
  nlohmann::ordered_json out = runtimeAnswer(source);
  out["error"] = error;
  return out;
}

}  // namespace

std::string cleanLogLine(std::string_view line) {
  std::string out = withoutEscapes(line);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  out.resize(trimTrailingBlanks(out).size());
  if (out.size() > kMaxLogLineBytes) {
    // Back off to the first byte of a character the cut would split (at
    // most three continuation bytes precede it in valid text).
    std::size_t cut = kMaxLogLineBytes;
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++i) --cut;
    if ((static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut = kMaxLogLineBytes;  // not UTF-8 anyway
    out.resize(cut);
  }
  return out;
}

std::vector<std::string> splitNewlines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) out.push_back(cleanLogLine(text.substr(start)));
      break;
    }
    out.push_back(cleanLogLine(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> splitLogLines(std::string_view body) {
  std::string_view rest = trimTrailingBlanks(body);
  if (rest.empty()) return {};
  std::vector<std::string> lines = splitNewlines(rest);
  if (lines.size() > kMaxRuntimeLogLines) lines.erase(lines.begin(), lines.end() - kMaxRuntimeLogLines);
  return lines;
}

std::string agentLogURL(std::string_view nodeAddress, std::string_view vmID, long long tail, int port) {
  const std::string host = text::urlHost(nodeAddress);
  if (host.empty()) return "";
  return "http://" + host + ":" + std::to_string(port) + "/vms/" + text::pathSegmentEscape(vmID) +
         "/logs?tail=" + std::to_string(tail);
}

async::Task<void> handleBuildLogs(Server& s, Response& w, Request& r) {
  std::string deploymentText;
  std::vector<std::string> lines;
  JsonRecord body;
  // cleanLogLine takes NULs out of the lines, so they are let through here.
  body.field("deployment_id", &deploymentText).field("lines", &lines).allowNul();
  co_await requireJSON(r, body);
  std::optional<std::string> deploymentID = text::parseUUID(deploymentText);
  if (!deploymentID) co_return writeErr(w, 400, "invalid deployment_id");
  if (lines.empty()) co_return writeJSON(w, 204);

  bool ours = false;
  try {
    const db::Params params{*deploymentID, nodeIDFrom(r)};
    ours = (co_await s.pool().queryRow(r.ctx, kSelectNodeHasTask, params)).boolean(0, 0);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "build logs: deployment lookup");
    // 403 for any failure: lines are stored only for a deployment known to
    // be the calling node's.
    ours = false;
  }
  if (!ours) co_return writeErr(w, 403, "not this node's deployment");

  if (lines.size() > kMaxUploadLines) lines.resize(kMaxUploadLines);
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (const std::string& line : lines) {
    std::string clean = cleanLogLine(line);
    if (!clean.empty()) kept.push_back(std::move(clean));
  }
  if (!kept.empty()) {
    const db::Params params{*deploymentID, json::dumpText(kept)};
    co_await s.pool().exec(r.ctx, kInsertBuildLogs, params);
  }
  writeJSON(w, 204);
}

async::Task<void> handleDeploymentLogs(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", "invalid deployment id");

  bool visible = false;
  try {
    const db::Params params{id, tenantFrom(r).ID};
    visible = (co_await s.pool().queryRow(r.ctx, kSelectTenantDeploymentExists, params)).boolean(0, 0);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "deployment logs: deployment lookup");
    // 404 for any failure: the lines are shown only for a deployment known
    // to be the tenant's.
    visible = false;
  }
  if (!visible) co_return writeErr(w, 404, "deployment not found");

  const long long limit = boundedQueryNumber(r, "limit", kDefaultBuildLogLimit, kMaxBuildLogLimit);
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  const db::Params params{id, limit};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectBuildLogTail, params);
  for (int i = 0; i < rows.rows(); ++i) {
    auto created = db::parseTimestamp(rows.str(i, 1));
    if (!created) throw std::runtime_error("build logs: unreadable created_at " + rows.str(i, 1));
    // Lines stored before the cleaner existed may still carry escapes.
    lines.push_back(nlohmann::ordered_json{{"line", withoutEscapes(rows.str(i, 0))}, {"t", jsonTime(*created)}});
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"lines", lines}});
}

async::Task<void> handleAppLogs(Server& s, Response& w, Request& r) {
  const std::string appID = requirePathUUID(r, "id", "invalid app id");

  // A VM that cannot be looked up is answered like none running: the tail
  // is always 200, trouble shows in "source".
  std::string vmID, nodeAddress;
  auto find = [&]() -> async::Task<void> {
    const db::Params params{appID, tenantFrom(r).ID};
    db::Result rows = co_await s.pool().exec(r.ctx, kSelectNewestRunningVM, params);
    if (!rows.empty()) {
      vmID = rows.str(0, 0);
      nodeAddress = rows.str(0, 1);
    }
  };
  if (!co_await bestEffort(s.logger(), "app logs: newest running VM lookup", find)) vmID.clear();
  if (vmID.empty() || nodeAddress.empty()) co_return writeJSON(w, 200, runtimeAnswer("none"));

  const long long tail = boundedQueryNumber(r, "tail", kMaxTail, kMaxTail);
  httpclient::Request req;
  req.url = agentLogURL(nodeAddress, vmID, tail, s.outbound().AgentLogPort);
  if (req.url.empty()) {
    co_return writeJSON(w, 200, runtimeFailure("unreachable", "node agent unreachable: invalid node address"));
  }
  httpclient::Result res = co_await agentLogClient().fetch(r.ctx, req);
  if (!res.ok()) co_return writeJSON(w, 200, runtimeFailure("unreachable", "node agent unreachable: " + res.err));
  if (res.response.status != 200) {
    std::string statusLine = std::to_string(res.response.status) + " " + res.response.reason;
    co_return writeJSON(w, 200, runtimeFailure("error", "node agent returned " + statusLine));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["lines"] = splitLogLines(res.response.body);
  out["source"] = "vm";
  out["vm"] = vmID;
  writeJSON(w, 200, out);
}

}  // namespace quorvel::api::apps
