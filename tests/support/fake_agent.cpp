/*
 * Every agent request builds its path and JSON body here and goes through call into send, which
 * adds the fixed headers and the bearer token and picks the transport. Registration answers pass
 * through adopt, which stores the node id and token that later calls put into their paths and
 * bearer. So heartbeat, nextTask, report and projectPeers need a successful registerNode or enroll
 * first, unless setNodeID and setToken were used.
 */
#include "tests/support/fake_agent.h"

namespace quorvel::testsupport {

FakeAgent::FakeAgent(std::string base, std::string hostname, std::optional<ClientTLS> tls)
    : base_(std::move(base)), hostname_(std::move(hostname)), tls_(std::move(tls)) {}

HttpResult FakeAgent::send(const std::string& method, const std::string& path, const std::string& bearer,
                           const std::string& body, long timeoutMs) {
  std::vector<std::pair<std::string, std::string>> headers = {{"X-Quorvel-Version", "1"},
                                                               {"Content-Type", "application/json"}};
  if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
  // With TLS set the request goes over it and source_ is not passed; otherwise source_ goes to
  // httpRequest, and it stays empty unless setSource was called.
  if (tls_) return httpRequest(method, base_ + path, headers, body, timeoutMs, *tls_);
  return httpRequest(method, base_ + path, headers, body, timeoutMs, source_);
}

HttpResult FakeAgent::adopt(HttpResult res) {
  // Only a 201 changes the identity; other answers leave the earlier node id, token and cluster as
  // they were, and a key missing from the answer becomes an empty string.
  if (res.status == 201) {
    nlohmann::json j = res.json();
    nodeID_ = j.value("node_id", "");
    token_ = j.value("token", "");
    clusterID_ = j.value("cluster_id", "");
  }
  return res;
}

HttpResult FakeAgent::registerNode(const std::string& installToken, const nlohmann::json& extra) {
  // hostname_ is set after extra is copied, so it replaces any hostname given in extra.
  nlohmann::json body = extra;
  body["hostname"] = hostname_;
  return adopt(send("POST", "/agent/nodes/register", installToken, body.dump(), 20000));
}

HttpResult FakeAgent::enroll(const std::string& enrollmentToken, const nlohmann::json& extra) {
  nlohmann::json body = extra;
  body["hostname"] = hostname_;
  body["enrollment_token"] = enrollmentToken;
  return adopt(send("POST", "/agent/nodes/register", "", body.dump(), 20000));
}

HttpResult FakeAgent::heartbeat(int vmsCount, const std::string& version) {
  nlohmann::json body = {{"vms_count", vmsCount}};
  if (!version.empty()) body["version"] = version;
  return call("POST", "/agent/nodes/" + nodeID_ + "/heartbeat", body.dump());
}

HttpResult FakeAgent::nextTask(long timeoutMs) {
  return call("GET", "/agent/nodes/" + nodeID_ + "/tasks/next", "", timeoutMs);
}

nlohmann::json FakeAgent::pollTask(long timeoutMs) {
  HttpResult res = nextTask(timeoutMs);
  if (res.status != 200) return nullptr;
  nlohmann::json j = res.json();
  // An empty poll answers {"task": null}, while a claimed task comes back as the object itself, so
  // a "task" key marks the empty case.
  if (!j.is_object() || j.contains("task")) return nullptr;
  return j;
}

HttpResult FakeAgent::report(const std::string& taskID, const std::string& status, const nlohmann::json& extra) {
  nlohmann::json body = extra;
  body["status"] = status;
  return call("POST", "/agent/tasks/" + taskID + "/status", body.dump());
}

HttpResult FakeAgent::crashed(const std::string& deploymentID, const std::string& body) {
  return call("POST", "/agent/deployments/" + deploymentID + "/crashed", body);
}

HttpResult FakeAgent::projectPeers() { return call("GET", "/agent/nodes/" + nodeID_ + "/project-peers"); }

HttpResult FakeAgent::call(const std::string& method, const std::string& path, const std::string& body,
                           long timeoutMs) {
  return send(method, path, token_, body, timeoutMs);
}

}  // namespace quorvel::testsupport
