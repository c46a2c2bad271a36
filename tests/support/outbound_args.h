#pragma once
// The command line of the server's test entry (tests/cmd/server_entry.cpp):
// every field of config::Outbound as "--name=value", durations in
// milliseconds. The test side writes it (ServerProcess), the entry reads it;
// one table of names serves both.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/outbound.h"

namespace quorvel::testsupport {

// Calls f(name, field) for every field of the record.
template <class Outbound, class F>
void eachOutboundField(Outbound& o, F&& f) {
  f("gateway-metrics-url", o.GatewayMetricsURL);
  f("agent-metrics-port", o.AgentMetricsPort);
  f("agent-log-port", o.AgentLogPort);
  f("grafana-host", o.GrafanaHost);
  f("grafana-port", o.GrafanaPort);
  f("s3-pool-call-ms", o.S3PoolCall);
  f("remote-call-ms", o.RemoteCall);
  f("remote-action-ms", o.RemoteAction);
  f("remote-read-ms", o.RemoteRead);
  f("remote-fleet-ms", o.RemoteFleet);
  f("remote-fan-out-ms", o.RemoteFanOut);
}

inline std::vector<std::string> outboundArgs(const config::Outbound& o) {
  std::vector<std::string> out;
  struct Writer {
    std::vector<std::string>& out;
    void operator()(const char* name, const std::string& v) const { out.push_back(std::string("--") + name + "=" + v); }
    void operator()(const char* name, int v) const { (*this)(name, std::to_string(v)); }
    void operator()(const char* name, unsigned short v) const { (*this)(name, std::to_string(v)); }
    void operator()(const char* name, std::chrono::milliseconds v) const { (*this)(name, std::to_string(v.count())); }
  };
  eachOutboundField(o, Writer{out});
  return out;
}

// Throws std::invalid_argument on an argument it does not know.
inline config::Outbound outboundFromArgs(const std::vector<std::string>& args) {
  config::Outbound o;
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) throw std::invalid_argument("bad argument: " + arg);
    const std::string name = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    bool known = false;
    struct Reader {
      const std::string& name;
      const std::string& value;
      bool& known;
      void operator()(const char* n, std::string& v) const {
        if (name == n) v = value, known = true;
      }
      void operator()(const char* n, int& v) const {
        if (name == n) v = std::stoi(value), known = true;
      }
      void operator()(const char* n, unsigned short& v) const {
        if (name == n) v = static_cast<unsigned short>(std::stoi(value)), known = true;
      }
      void operator()(const char* n, std::chrono::milliseconds& v) const {
        if (name == n) v = std::chrono::milliseconds(std::stoll(value)), known = true;
      }
    };
    eachOutboundField(o, Reader{name, value, known});
    if (!known) throw std::invalid_argument("unknown argument: " + arg);
  }
  return o;
}

}  // namespace quorvel::testsupport
