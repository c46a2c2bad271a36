#pragma once
// A node agent as the server knows it from outside: it registers, sends
// heartbeats, long-polls for tasks, reports their outcomes and crashed VMs,
// and reads its project peers, every call on the internal listener with
// "X-Quorvel-Version: 1" and its node token as bearer (registration: the
// install token, or an enrollment token in the body). Blocking calls, for
// tests; several agents may run side by side on their own threads.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace quorvel::testsupport {

class FakeAgent {
 public:
  // base: the internal listener, e.g. "http://127.0.0.1:18081" (https://
  // with tls set).
  FakeAgent(std::string base, std::string hostname, std::optional<ClientTLS> tls = std::nullopt);

  // Registers with the install token as bearer; the body carries the host
  // name and the extra keys (ip, region, capacity, labels, cluster_id,
  // enrollment_token). A 201 makes the answer's node id, token and cluster
  // the agent's own.
  HttpResult registerNode(const std::string& installToken, const nlohmann::json& extra = nlohmann::json::object());
  // Registers with an enrollment token in the body and no bearer.
  HttpResult enroll(const std::string& enrollmentToken, const nlohmann::json& extra = nlohmann::json::object());

  HttpResult heartbeat(int vmsCount, const std::string& version = "");
  // The next task; the answer is {"task": null} when none came in time.
  HttpResult nextTask(long timeoutMs = 60000);
  // The claimed task's JSON, or null when the poll came back empty (or failed).
  nlohmann::json pollTask(long timeoutMs = 60000);
  // status: running, succeeded or failed; extra: vm_id, vm_ip, error.
  HttpResult report(const std::string& taskID, const std::string& status,
                    const nlohmann::json& extra = nlohmann::json::object());
  HttpResult crashed(const std::string& deploymentID, const std::string& body = "{}");
  HttpResult projectPeers();

  // Any agent call: the version header, the bearer node token, the body.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  long timeoutMs = 60000);

  const std::string& hostname() const { return hostname_; }
  const std::string& nodeID() const { return nodeID_; }
  const std::string& token() const { return token_; }
  const std::string& clusterID() const { return clusterID_; }
  // Use another node's credentials (for mismatch cases) or a stale token.
  void setNodeID(std::string id) { nodeID_ = std::move(id); }
  void setToken(std::string token) { token_ = std::move(token); }
  // The loopback address to send from (plain HTTP only), so that agents of
  // one test are separate clients to the registration rate limit.
  void setSource(std::string address) { source_ = std::move(address); }

 private:
  HttpResult send(const std::string& method, const std::string& path, const std::string& bearer,
                  const std::string& body, long timeoutMs);
  HttpResult adopt(HttpResult res);

  std::string base_;
  std::string hostname_;
  std::optional<ClientTLS> tls_;
  std::string nodeID_;
  std::string token_;
  std::string clusterID_;
  std::string source_;
};

}  // namespace quorvel::testsupport
