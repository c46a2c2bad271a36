#pragma once
// The route tables of the three listeners, kept as data: every registration
// with its listener, pattern, middleware chain and handler name. Routes and
// NocRoutes walk this one table, and the tests compare it row by row with the
// checked-in transcription, so a route cannot drift from its chain unnoticed.
//
// A row reaches a multiplexer only once its handler and every element of its
// chain exist in the program (the binding tables in router.cpp). Rows whose
// handlers are not written yet stay unregistered: the multiplexer's own 404
// and 405 answer them, never a stand-in handler.
#include <string>
#include <vector>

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

struct RouteRow {
  Listener listener;
  std::string pattern;   // exactly as registered: "GET /v1/me", "/git/"
  Chain chain;
  std::string handler;   // handler name, e.g. "handleMe", "proxyGet"
  std::string arg;       // fixed parameter of a proxy or a console mount, else ""
  int subsystem;         // the subsystem that writes the handler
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

// The names of the handlers built into the program (for the manifest test:
// a name that no row uses is a binding that never takes effect).
std::vector<std::string> builtHandlerNames();

// Text forms used by the route manifest.
std::string chainText(const Chain& chain);   // "none", "rate:6,0.5", "tenant+artifact", "operator:infra"
std::string handlerText(const RouteRow& row); // "handleMe", "proxyGet(\"/v1/noc/hosts\")"
std::string patternMethod(const std::string& pattern);  // "GET", or "ANY" for a bare path
std::string patternPath(const std::string& pattern);

}  // namespace quorvel::api
