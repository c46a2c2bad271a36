#pragma once
// The route tables of the three listeners, kept as data: every registration
// with its listener, pattern, middleware chain and handler. Routes and
// NocRoutes walk this one table, and the tests compare it row by row with the
// checked-in transcription, so a route cannot drift from its chain unnoticed.
//
// A row names its handler by pointer (router.cpp):
//   {L::Public, "POST /v1/databases", {kTenant}, H(services::handleCreateDatabase)}
// so the route leads straight to the function. A row whose handler is not
// written yet says so, Pending("handleCreateSecret"), and stays
// unregistered: the multiplexer's own 404 and 405 answer it, never a
// stand-in handler.
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/server.h"

namespace quorvel::api {

enum class Listener { Public, Internal, Operator };

// "public", "internal", "operator".
const char* listenerName(Listener l);

// One element of a chain, written outermost first in a row.
struct ChainElement {
  enum class Kind { RateLimit, Tenant, Artifact, GatewayToken, GatewayCluster, Node, Operator, HumanOperator };
  Kind kind{};
  std::string role{};  // minimum operator role (Operator, HumanOperator)
  double burst = 0;   // RateLimit: bucket capacity and a new client's allowance
  double rate = 0;    // RateLimit: tokens added per second
};
using Chain = std::vector<ChainElement>;

// Registrations that exist only on one side of the production switch: the
// public "GET /metrics" is open outside production and behind the gateway
// token in it.
enum class Presence { Always, ProdOnly, OutsideProd };

// A handler with a fixed parameter (a proxy's path, a console's mount):
// called once per registration with the row's argument, it makes the
// handler that serves the route.
using HandlerFactory = Handler (*)(Server& s, const std::string& arg);

// What a row serves: a handler by pointer (H), a factory with its argument
// (HA), or nothing yet (Pending). The name is the one the route tables use.
struct RouteHandler {
  std::string_view name{};            // "handleMe", "proxyGet", "panel.serveDist"
  HandlerFn fn = nullptr;
  HandlerFactory factory = nullptr;
  std::string_view arg{};             // the factory's argument, or a pending row's
  bool bound() const { return fn != nullptr || factory != nullptr; }
};

// The name of a handler as its qualified name is written:
// "services::handleCreateDatabase" -> "handleCreateDatabase".
constexpr std::string_view handlerName(std::string_view qualified) {
  const std::size_t colons = qualified.rfind("::");
  return colons == std::string_view::npos ? qualified : qualified.substr(colons + 2);
}

// A row whose handler is not written yet, under the name (and argument) the
// route tables give it.
constexpr RouteHandler Pending(std::string_view name, std::string_view arg = {}) {
  return RouteHandler{name, nullptr, nullptr, arg};
}

struct RouteRow {
  Listener listener;
  std::string pattern;   // exactly as registered: "GET /v1/me", "/git/"
  Chain chain;
  RouteHandler handler;
  Presence presence = Presence::Always;
  // Operator rows that the public listener carries as well, each copy with
  // its own middleware instances.
  bool alsoPublic = false;
};

// The whole table: public and internal rows, then the operator rows, in
// the order they are registered on their own listener.
const std::vector<RouteRow>& routeTable();

// One registration on one multiplexer: a row of the table, or the public
// copy of an operator row.
struct Registration {
  Listener listener;
  const RouteRow* row;
};

// Every registration of the table (both variants of the public "/metrics"
// included), in registration order per listener.
std::vector<Registration> allRegistrations();

// The registrations made at start for this environment setting.
std::vector<Registration> registrationsFor(const std::string& env);

// True when the handler and every chain element of the row are built into
// the program, so that registering it serves its real answer.
bool isBound(const RouteRow& row);

// The handler of a row as the server binds it: a failure that leaves it (a
// thrown ClientError, or any other error) is answered here, once, as
// writeErrStatus answers it; a client whose connection broke mid-body is
// left to the transport, which closes the connection.
Handler bindRoute(Server& s, const RouteHandler& handler);

// One call of a handler as its bound route makes it: what bindRoute runs
// for a handler by pointer, for callers that hold the function itself.
async::Task<void> runHandler(HandlerFn fn, Server& s, Response& w, Request& r);

// Text forms used by the route manifest.
std::string chainText(const Chain& chain);   // "none", "rate:6,0.5", "tenant+artifact", "operator:infra"
std::string handlerText(const RouteRow& row); // "handleMe", "proxyGet(\"/v1/noc/hosts\")"
std::string patternMethod(const std::string& pattern);  // "GET", or "ANY" for a bare path
std::string patternPath(const std::string& pattern);

}  // namespace quorvel::api
