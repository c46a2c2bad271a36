// The route table in the code against the checked-in transcription of the
// route tables, the table's own consistency on a real multiplexer, and the
// binding that answers what leaves a handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/api/respond.h"
#include "internal/api/router.h"
#include "internal/api/server.h"
#include "internal/config/config.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/http/mux.h"
#include "internal/log/logger.h"
#include "tests/api/routes_transcription.h"

namespace quorvel::api {
namespace {

using testroutes::loadTranscription;
using testroutes::TranscribedRoute;

// Joins the listener name and the row's pattern with one space, the same form
// TranscribedRoute::key() builds, so a transcription line and a code registration can be looked up
// by the same string.
std::string key(const Registration& reg) {
  return std::string(listenerName(reg.listener)) + " " + reg.row->pattern;
}

// Each transcription line consumes one registration from the multimap. Whatever is left at the end
// is in the code but not in the transcription. All differences are collected first and reported
// together, so one run lists every mismatch.
TEST(RouteManifest, TableMatchesTranscription) {
  const std::vector<TranscribedRoute> want = loadTranscription();
  // A multimap, because two registrations can share a key. The public "GET /metrics" has one row
  // per environment, and allRegistrations() yields both.
  std::multimap<std::string, Registration> have;
  for (const Registration& reg : allRegistrations()) have.emplace(key(reg), reg);

  std::vector<std::string> diffs;
  std::set<const RouteRow*> matchedPublic, matchedOther;
  // Tallies are kept per subsystem number from the transcription's sixth column. Pending rows keep
  // a description for the printout below.
  std::map<int, std::vector<std::string>> pending;
  std::map<int, int> bound;
  for (const TranscribedRoute& t : want) {
    auto [lo, hi] = have.equal_range(t.key());
    if (lo == hi) {
      diffs.push_back("missing in code: " + t.key() + " (" + t.handler + ")");
      continue;
    }
    // The public "/metrics" has two rows of which one exists per environment;
    // pair them by chain.
    auto pick = lo;
    // The last registration whose chain equals the transcribed one wins. If none does, pick stays
    // at the first, and the chain check below reports the difference.
    for (auto it = lo; it != hi; ++it) {
      if (chainText(it->second.row->chain) == t.chain) pick = it;
    }
    const Registration reg = pick->second;
    // Erasing the chosen registration stops a second transcription line from matching it again,
    // and leaves only the untranscribed ones for the sweep after the loop.
    have.erase(pick);
    const RouteRow& row = *reg.row;
    if (chainText(row.chain) != t.chain) {
      diffs.push_back(t.key() + ": chain " + chainText(row.chain) + ", transcription " + t.chain);
    }
    if (handlerText(row) != t.handler) {
      diffs.push_back(t.key() + ": handler " + handlerText(row) + ", transcription " + t.handler);
    }
    // The environment a row belongs to is read from fixed phrases in the answer column. A line
    // with neither phrase must be registered as Presence::Always.
    const bool prodOnly = t.answer.find("only when QUORVEL_ENV is exactly \"prod\"") != std::string::npos;
    const bool outsideProd = t.answer.find("only when QUORVEL_ENV is not exactly \"prod\"") != std::string::npos;
    const Presence presence = prodOnly ? Presence::ProdOnly : outsideProd ? Presence::OutsideProd : Presence::Always;
    if (row.presence != presence) diffs.push_back(t.key() + ": registered in the wrong environments");
    if (isBound(row)) {
      ++bound[t.subsystem];
    } else {
      pending[t.subsystem].push_back(t.listener + " " + t.muxPattern() + " -> " + t.handler);
    }
  }
  // Only registrations no transcription line consumed remain here.
  for (const auto& [k, reg] : have) diffs.push_back("not in transcription: " + k + " (" + handlerText(*reg.row) + ")");
  // A handler that one row binds is bound wherever it is named: a row left
  // pending beside it would answer 404 on a route that is built.
  for (const RouteRow& row : routeTable()) {
    // Only unbound rows are checked. The inner search stops at the first bound row with the same
    // handler name, so each pending row is reported at most once.
    if (row.handler.bound()) continue;
    for (const RouteRow& other : routeTable()) {
      if (other.handler.bound() && other.handler.name == row.handler.name) {
        diffs.push_back(std::string(listenerName(row.listener)) + " " + row.pattern + ": " + handlerText(row) +
                        " is pending but built for " + other.pattern);
        break;
      }
    }
  }

  for (const std::string& d : diffs) ADD_FAILURE() << d;

  std::cout << "route manifest: " << want.size() << " registrations\n";
  // Only subsystems 1 to 8 are printed. operator[] on the two maps yields zero for a subsystem
  // with no rows, instead of failing.
  for (int s = 1; s <= 8; ++s) {
    std::cout << "  subsystem " << s << ": " << bound[s] << " bound, " << pending[s].size() << " pending\n";
    for (const std::string& p : pending[s]) std::cout << "      pending " << p << "\n";
  }
}

// Only the exact string "prod" counts as production. "PROD", "production" and "prod " with a
// trailing space all get the outside-production table. The per-listener counts are the same in
// every environment, so the two public "/metrics" variants replace each other one for one.
TEST(RouteManifest, RegistrationsPerListenerAndEnvironment) {
  struct Case {
    std::string env;
    std::string publicMetricsChain;
  };
  const std::vector<Case> cases = {
      {"", "none"}, {"dev", "none"}, {"PROD", "none"}, {"production", "none"}, {"prod ", "none"}, {"prod", "gateway-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("env \"" + c.env + "\"");
    std::map<std::string, int> count;
    std::set<std::string> seen;
    std::string metricsChain;
    for (const Registration& reg : registrationsFor(c.env)) {
      ++count[listenerName(reg.listener)];
      // insert() returns false in .second when the key is already present, which flags a pattern
      // registered twice on one listener.
      EXPECT_TRUE(seen.insert(key(reg)).second) << "registered twice: " << key(reg);
      // Only the public listener's "/metrics" chain is recorded; the internal one is checked
      // elsewhere.
      if (reg.listener == Listener::Public && reg.row->pattern == "GET /metrics") metricsChain = chainText(reg.row->chain);
    }
    EXPECT_EQ(count["public"], 190);
    EXPECT_EQ(count["internal"], 35);
    EXPECT_EQ(count["operator"], 77);
    EXPECT_EQ(metricsChain, c.publicMetricsChain);
  }
}

// Every row registered on real multiplexers with a handler that names the
// row: the table has no conflicting patterns, and each request reaches the
// row the route tables say wins.

struct Muxes {
  http::ServeMux pub, internal, noc;
  // Any listener that is neither Public nor Internal selects the operator multiplexer.
  http::ServeMux& of(Listener l) { return l == Listener::Public ? pub : l == Listener::Internal ? internal : noc; }
};

// Each pattern gets a handler that writes "handler | chain" and leaves the status alone. A test
// can then read from the body which row answered. A conflicting or malformed pattern surfaces as a
// throw, which the callers assert does not happen.
void fill(Muxes& m, const std::string& env) {
  for (const Registration& reg : registrationsFor(env)) {
    const RouteRow* row = reg.row;
    // The row pointer is captured by value; the body is built only when a request reaches this
    // row.
    m.of(reg.listener).handle(row->pattern, [row](http::Response& w, http::Request&) -> async::Task<void> {
      w.body = handlerText(*row) + " | " + chainText(row->chain);
      co_return;
    });
  }
}

// Builds a minimal request whose target, path and raw path are the same string, with host
// "localhost" and a background context. It runs the multiplexer to completion synchronously and
// returns what it wrote.
http::Response serve(http::ServeMux& mux, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.rawPath = path;
  r.host = "localhost";
  r.ctx = ctx::Context::background();
  http::Response w;
  async::runBlocking(mux.serve(w, r));
  return w;
}

// The cases are served on the "dev" multiplexers. The "prod" set is only used for the metrics
// checks at the end. Cases without a status expect 200, which the fill handlers never set
// themselves. Examples: "/v1/databases/versions" must reach the literal row, not the "{id}" one
// that "/v1/databases/6f1c" reaches. "PUT /v1/apps" falls through to the console's catch-all "/".
// "/panel" gets a 301 from the multiplexer. On the internal listener, which has no console, "PUT
// /agent/databases" gets 405, and operator paths get 404.
TEST(RouteManifest, WholeTableRoutesEachRequestToItsRow) {
  Muxes m;
  ASSERT_NO_THROW(fill(m, "dev"));
  Muxes prod;
  ASSERT_NO_THROW(fill(prod, "prod"));

  struct Case {
    Listener listener;
    std::string method, path;
    std::string reaches;  // "handler | chain", or "" when the multiplexer answers itself
    int status = 200;
  };
  const std::vector<Case> cases = {
      {Listener::Public, "GET", "/v1/databases/versions", "handleDatabaseVersions | tenant"},
      {Listener::Public, "GET", "/v1/databases/6f1c", "handleGetDatabase | tenant"},
      {Listener::Public, "GET", "/v1/caches/versions", "handleCacheVersions | tenant"},
      {Listener::Public, "GET", "/v1/caches/6f1c", "handleGetCache | tenant"},
      {Listener::Public, "GET", "/v1/secrets/versions", "handleSecretsVersions | tenant"},
      {Listener::Public, "GET", "/v1/secrets/6f1c", "handleGetSecret | tenant"},
      {Listener::Public, "POST", "/v1/apps/a1/git", "handleEnableGit | tenant+artifact"},
      {Listener::Public, "DELETE", "/git/acme/web.git/info/refs", "handleGitSmart | artifact"},
      {Listener::Public, "GET", "/panel/assets/app.js", "panel.serveDist(\"/panel/\") | none"},
      {Listener::Public, "POST", "/admin/grafana/api/ds", "adminGrafanaHandler | none"},
      {Listener::Public, "PUT", "/v1/apps", "panel.serveDist(\"/\") | none"},
      {Listener::Public, "GET", "/v1/apps/", "panel.serveDist(\"/\") | none"},
      {Listener::Public, "POST", "/v1/noc/login", "handleNocLogin | rate:10,1"},
      {Listener::Public, "POST", "/v1/noc/alerts/ingest", "handleNocAlertIngest | none"},
      {Listener::Public, "POST", "/v1/noc/alerts/ingest/ack", "handleNocAlertAck | operator:infra"},
      {Listener::Public, "GET", "/metrics", "handleMetrics | none"},
      {Listener::Public, "GET", "/panel", "", 301},
      {Listener::Public, "GET", "/admin/grafana", "", 301},
      {Listener::Internal, "GET", "/metrics", "handleMetrics | none"},
      {Listener::Internal, "PUT", "/agent/databases", "", 405},
      {Listener::Internal, "GET", "/v1/noc/me", "", 404},
      {Listener::Internal, "GET", "/admin/nodes", "", 404},
      {Listener::Internal, "DELETE", "/v1/registries/repos", "handleDeleteRegistryRepo | gateway-token"},
      {Listener::Operator, "DELETE", "/v1/noc/operators", "nocpanel.serveDist(\"/\") | none"},
      {Listener::Operator, "PUT", "/v1/noc/datacenters/d1/connection", "handleSetDCConnection | human:admin"},
      {Listener::Operator, "GET", "/v1/noc/datacenters/d1/rollouts", "proxyRolloutMut(\"list\") | operator:observer"},
      {Listener::Operator, "GET", "/v1/noc/datacenters/d1/hosts", "proxyGet(\"/v1/noc/hosts\") | operator:observer"},
      {Listener::Operator, "GET", "/v1/branding", "nocpanel.serveDist(\"/\") | none"},
      {Listener::Public, "HEAD", "/healthz", "handleHealthz | none"},
      {Listener::Internal, "HEAD", "/healthz", "handleHealthz | none"},
      {Listener::Operator, "HEAD", "/healthz", "handleHealthz | none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(listenerName(c.listener)) + " " + c.method + " " + c.path);
    // Every case in this loop uses the dev multiplexers, including the public "/metrics" case,
    // which therefore expects chain "none".
    http::Response w = serve(m.of(c.listener), c.method, c.path);
    EXPECT_EQ(w.status, c.status);
    if (!c.reaches.empty()) {
      EXPECT_EQ(w.body, c.reaches);
    }
  }

  // A 405 must list the methods the path does accept; here the GET registration also admits HEAD.
  http::Response allow = serve(m.internal, "PUT", "/agent/databases");
  EXPECT_EQ(allow.headers.get("Allow"), "GET, HEAD");
  // In production, only the public listener's "/metrics" gains the gateway-token chain; the
  // internal one keeps "none".
  EXPECT_EQ(serve(prod.pub, "GET", "/metrics").body, "handleMetrics | gateway-token");
  EXPECT_EQ(serve(prod.internal, "GET", "/metrics").body, "handleMetrics | none");
}

// ---- the binding ----

async::Task<void> refuses(Server&, Response&, Request&) {
  // co_return makes this a coroutine. The thrown exception is caught by the coroutine's promise
  // and surfaces where the task is awaited, which is inside the bound handler.
  throw ClientError(409, "slug already taken");
  co_return;
}
async::Task<void> fails(Server&, Response&, Request&) {
  // A message the client must not see; the expected answer is the generic "internal error".
  throw std::runtime_error("statement failed: connection reset");
  co_return;
}
async::Task<void> forbids(Server&, Response&, Request&) {
  // The ErrForbidden kind sits under the "load: " prefix. The binding is expected to find it there
  // and answer 403 with its bare message.
  throw wrapError("load: ", ErrForbidden());
  co_return;
}
async::Task<void> answers(Server&, Response& w, Request&) {
  writeJSON(w, 202, nlohmann::ordered_json{{"ok", true}});
  co_return;
}
async::Task<void> losesItsClient(Server&, Response&, Request&) {
  // The one exception the binding must let through instead of answering.
  throw http::BodyError("client went away");
  co_return;
}

// A factory: the handler it makes answers with the row's argument, or
// refuses an empty one.
Handler echoes(Server&, const std::string& arg) {
  return [arg](Response& w, Request&) -> async::Task<void> {
    if (arg.empty()) throw ClientError(400, "nothing to echo");
    writeJSON(w, 200, nlohmann::ordered_json{{"arg", arg}});
    co_return;
  };
}

TEST(RouteBinding, AnswersWhatLeavesAHandlerOnce) {
  // The lookup answers nullopt for every name, so the configuration is built from defaults alone.
  config::Config cfg = config::FromEnv([](const std::string&) { return std::optional<std::string>(); });
  // The pool points at port 1 with a one-second connect timeout. None of the handlers here use it.
  auto server = Server::New(std::make_shared<db::Pool>("host=127.0.0.1 port=1 connect_timeout=1", 1),
                            std::make_shared<log::Logger>([](std::string_view) {}), cfg);
  struct Case {
    std::string name;
    RouteHandler handler;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a refusal", RouteHandler{"refuses", &refuses, nullptr, {}}, 409, "{\"error\":\"slug already taken\"}\n"},
      {"a failure", RouteHandler{"fails", &fails, nullptr, {}}, 500, "{\"error\":\"internal error\"}\n"},
      {"a wrapped kind", RouteHandler{"forbids", &forbids, nullptr, {}}, 403, "{\"error\":\"forbidden\"}\n"},
      {"an answer", RouteHandler{"answers", &answers, nullptr, {}}, 202, "{\"ok\":true}\n"},
      {"a made handler", RouteHandler{"echoes", nullptr, &echoes, "/v1/noc/hosts"}, 200,
       "{\"arg\":\"/v1/noc/hosts\"}\n"},
      {"a made handler's refusal", RouteHandler{"echoes", nullptr, &echoes, ""}, 400,
       "{\"error\":\"nothing to echo\"}\n"},
  };
  for (const Case& c : cases) {
    // Each case binds afresh from its RouteHandler. The direct cases set the second field, the
    // factory cases the third and fourth.
    Handler bound = bindRoute(*server, c.handler);
    http::Request r;
    r.ctx = ctx::Context::background();
    http::Response w;
    ::testing::internal::CaptureStderr();
    async::runBlocking(bound(w, r));
    // Stderr is captured around the run only, so the log check below sees this case's output
    // alone.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // Only a failure is the server's own fault, and only its cause is logged.
    EXPECT_EQ(logged.find("request failed") != std::string::npos, c.status == 500) << c.name << ": " << logged;
  }

  // A client whose connection broke is the transport's to close, unanswered.
  Handler bound = bindRoute(*server, RouteHandler{"losesItsClient", &losesItsClient, nullptr, {}});
  http::Request r;
  r.ctx = ctx::Context::background();
  http::Response w;
  // The BodyError escapes the bound handler, and nothing is expected in the response.
  EXPECT_THROW(async::runBlocking(bound(w, r)), http::BodyError);
  // A row still pending has no handler to bind. Binding it is a programming error and throws
  // instead of producing a 404 handler.
  EXPECT_THROW(bindRoute(*server, Pending("handleCreateSecret")), std::logic_error);
}

}  // namespace
}  // namespace quorvel::api
