#pragma once
// The Grafana that runs beside the control plane (config::Outbound),
// published under "/admin/grafana/" of the public listener for holders of
// the global gateway token. The route has no chain: the handler checks the
// caller itself, then relays the request and its answer both ways as they
// flow (WebSocket upgrades included). The credential that admitted the
// caller stays here: Grafana gets neither the bearer nor the cookie.
#include <chrono>
#include <string>
#include <string_view>

#include "internal/api/server.h"

namespace quorvel::api::telemetry {

// Where Grafana serves, here and upstream alike.
inline constexpr const char* kGrafanaPrefix = "/admin/grafana";

// The handler of the "/admin/grafana/" subtree: built once with the routes
// (its row passes an empty argument, which the factory does not use), it
// keeps a few idle upstream connections per I/O thread for the requests
// that follow.
Handler adminGrafanaHandler(Server& s, const std::string& unused);

// Whether the request carries the gateway token: its bearer token, or when
// it has none the first "quorvel_operator" cookie. A wrong bearer is refused
// even beside a right cookie.
bool grafanaAuthorized(const Server& s, const Request& r);

// The pieces of the relay, apart for their tests.
namespace grafana {

// Where the relay goes, and how long it waits for the answer's head (from
// the start of the relay): less than the listener's write limit, so that a
// silent upstream still gets the client a 502 rather than a cut connection.
struct Upstream {
  std::string host = config::Outbound{}.GrafanaHost;
  unsigned short port = config::Outbound{}.GrafanaPort;
  std::chrono::milliseconds answerHeadLimit{std::chrono::seconds(30)};
};
// The handler adminGrafanaHandler builds, relaying to the given upstream.
Handler relayTo(Server& s, Upstream upstream);

// A Cookie header's value without the cookies of the given name, the others
// as they came; "" when none is left.
std::string withoutCookie(std::string_view cookieHeader, std::string_view name);

// Whether the decoded path stays below prefix + "/" with no "." or ".."
// segment: the relayed path is escaped anew, so an escaped "/" or dot that
// the router let through would otherwise become a real one upstream.
bool pathStaysUnder(std::string_view decodedPath, std::string_view prefix);
// The decoded path escaped for the request line: unreserved characters and
// "$&+,/:;=@" as they are, every other byte as %XX.
std::string escapePath(std::string_view decodedPath);
// An upstream Location that starts with "/" but not with the prefix gets the
// prefix; any other stays as it is.
std::string rewriteLocation(std::string_view location, std::string_view prefix);
// The client's address without its port, as X-Forwarded-For lists it
// ("1.2.3.4:5" → "1.2.3.4", "[::1]:5" → "::1").
std::string clientIP(std::string_view remoteAddr);

}  // namespace grafana

}  // namespace quorvel::api::telemetry
