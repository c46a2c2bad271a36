#include "internal/http/mux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::http {
namespace {

async::Task<void> noop(Response&, Request&) { co_return; }

// Runs the mux on the calling thread, to completion.
void serve(const ServeMux& mux, Response& w, Request& r) { async::runBlocking(mux.serve(w, r)); }

Request makeRequest(const std::string& method, const std::string& target) {
  Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  unescapePath(r.rawPath, r.path);
  r.host = "api.example.com:8080";
  return r;
}

// Each handler answers with its own name, so a case names the winner.
void fill(ServeMux& mux, const std::vector<std::pair<std::string, std::string>>& routes) {
  for (const auto& [pattern, name] : routes) {
    mux.handle(pattern, [name = name](Response& w, Request&) -> async::Task<void> {
      w.body = name;
      co_return;
    });
  }
}

const std::vector<std::pair<std::string, std::string>> kInternalRoutes = {
    {"POST /v1/apps", "createApp"},
    {"GET /v1/apps", "listApps"},
    {"GET /v1/apps/{id}", "getApp"},
    {"DELETE /v1/apps/{id}", "deleteApp"},
    {"DELETE /v1/apps/{id}/custom-domains/{domain}", "deleteDomain"},
    {"GET /v1/databases/{id}", "getDatabase"},
    {"GET /v1/databases/versions", "databaseVersions"},
    {"PUT /agent/databases", "agentDatabases"},
    {"GET /healthz", "healthz"},
    {"HEAD /probe", "probeHead"},
    {"GET /probe", "probeGet"},
    {"/git/", "git"},
    {"/admin/grafana/", "grafana"},
    {"GET /files/{rest...}", "files"},
    {"GET /tree/{$}", "treeRoot"},
    {"/tree/", "treeAnything"},
    {"GET /tree/{name}", "treeChild"},
    {"api.example.com/hosted", "hostedOnHost"},
    {"/hosted", "hostedAnyHost"},
};

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;  // winner's name, or the mux's own answer
  std::map<std::string, std::string> values = {};
  std::string location = "";
  std::string allow = "";
};

const std::vector<Case> kCases = {
    // Literal beats wildcard, whatever the order of registration.
    {"GET", "/v1/databases/versions", 200, "databaseVersions"},
    {"GET", "/v1/databases/7f2c", 200, "getDatabase", {{"id", "7f2c"}}},
    {"GET", "/v1/apps", 200, "listApps"},
    {"POST", "/v1/apps", 200, "createApp"},
    {"GET", "/v1/apps/abc", 200, "getApp", {{"id", "abc"}}},
    {"DELETE", "/v1/apps/abc/custom-domains/www.example.org", 200, "deleteDomain",
     {{"id", "abc"}, {"domain", "www.example.org"}}},
    // A wildcard value is one decoded segment.
    {"GET", "/v1/apps/a%2Fb", 200, "getApp", {{"id", "a/b"}}},
    // A wildcard never matches a trailing slash: a different path.
    {"GET", "/v1/apps/", 404, "404 page not found\n"},
    {"GET", "/v1/apps/abc/", 404, "404 page not found\n"},
    // GET serves HEAD; an explicit HEAD pattern is more specific.
    {"HEAD", "/healthz", 200, "healthz"},
    {"HEAD", "/probe", 200, "probeHead"},
    {"GET", "/probe", 200, "probeGet"},
    // Method mismatch: 405 naming what the path accepts.
    {"PUT", "/v1/apps/abc", 405, "Method Not Allowed\n", {}, "", "DELETE, GET, HEAD"},
    {"GET", "/agent/databases", 405, "Method Not Allowed\n", {}, "", "PUT"},
    {"POST", "/healthz", 405, "Method Not Allowed\n", {}, "", "GET, HEAD"},
    {"GET", "/nothing/here", 404, "404 page not found\n"},
    // Subtrees: every method, every path beneath; the root without slash redirects.
    {"POST", "/git/acme/web.git/git-receive-pack", 200, "git"},
    {"GET", "/git/", 200, "git"},
    {"GET", "/git", 301, "<a href=\"/git/\">Moved Permanently</a>.\n\n", {}, "/git/"},
    {"POST", "/git?service=x", 301, "", {}, "/git/?service=x"},
    {"GET", "/admin/grafana", 301, "<a href=\"/admin/grafana/\">Moved Permanently</a>.\n\n", {}, "/admin/grafana/"},
    // Trailing multi-segment wildcard.
    {"GET", "/files/a/b%20c/d.txt", 200, "files", {{"rest", "a/b c/d.txt"}}},
    {"GET", "/files/", 200, "files", {{"rest", ""}}},
    // {$} matches only the subtree root; longer paths go elsewhere.
    {"GET", "/tree/", 200, "treeRoot"},
    {"GET", "/tree/leaf", 200, "treeChild", {{"name", "leaf"}}},
    {"GET", "/tree/leaf/deeper", 200, "treeAnything"},
    {"POST", "/tree/", 200, "treeAnything"},
    {"GET", "/tree", 301, "<a href=\"/tree/\">Moved Permanently</a>.\n\n", {}, "/tree/"},
    // Unclean paths go to their canonical form, query kept.
    {"GET", "//a/../b", 301, "<a href=\"/b\">Moved Permanently</a>.\n\n", {}, "/b"},
    {"GET", "/v1/./apps?limit=5", 301, "<a href=\"/v1/apps?limit=5\">Moved Permanently</a>.\n\n", {}, "/v1/apps?limit=5"},
    {"DELETE", "/v1//apps/x", 301, "", {}, "/v1/apps/x"},
    // A pattern naming the request's host (port ignored) beats one without.
    {"GET", "/hosted", 200, "hostedOnHost"},
};

class MuxTest : public ::testing::TestWithParam<bool> {};

TEST_P(MuxTest, RoutesTableOfRequests) {
  auto routes = kInternalRoutes;
  if (GetParam()) std::reverse(routes.begin(), routes.end());
  ServeMux mux;
  fill(mux, routes);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = makeRequest(c.method, c.target);
    Response w;
    serve(mux, w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Location"), c.location);
    EXPECT_EQ(w.headers.get("Allow"), c.allow);
    if (c.status == 200) {
      EXPECT_EQ(r.pathValues, c.values);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RegistrationOrder, MuxTest, ::testing::Bool());

TEST(MuxTest, OtherHostUsesHostlessPattern) {
  ServeMux mux;
  fill(mux, kInternalRoutes);
  Request r = makeRequest("GET", "/hosted");
  r.host = "other.example.com";
  Response w;
  serve(mux, w, r);
  EXPECT_EQ(w.body, "hostedAnyHost");
}

// A request and what the mux answers it.
struct Served {
  std::string method, target;
  int status;
  std::string body;
  std::string location = "";
  std::map<std::string, std::string> values = {};
};

void expectServed(const ServeMux& mux, const std::vector<Served>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = makeRequest(c.method, c.target);
    Response w;
    serve(mux, w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Location"), c.location);
    for (const auto& [name, value] : c.values) EXPECT_EQ(r.pathValue(name), value) << name;
  }
}

TEST(MuxTest, CatchAllRootTakesWhatNothingElseMatches) {
  // The public listener's shape: the console at "/" answers unmatched
  // methods and paths, so 404 and 405 never occur there.
  ServeMux mux;
  fill(mux, {{"/", "console"}, {"/panel/", "panel"}, {"GET /v1/apps", "listApps"}});
  expectServed(mux, {
                        {"PUT", "/v1/apps", 200, "console"},
                        {"GET", "/v1/apps/", 200, "console"},
                        {"GET", "/", 200, "console"},
                        {"GET", "/panel/x.js", 200, "panel"},
                        {"GET", "/panel", 301, "<a href=\"/panel/\">Moved Permanently</a>.\n\n", "/panel/"},
                    });
}

TEST(MuxTest, WildcardFirstSegmentCompetesWithLiteralOnes) {
  // Routes are looked up by their first segment; one that starts with a
  // wildcard still competes with those that start with the literal.
  ServeMux mux;
  fill(mux, {{"GET /{tenant}/status", "tenantStatus"}, {"GET /health/status", "healthStatus"},
             {"GET /health/live", "healthLive"}, {"POST /health/{part}", "postHealth"}});
  expectServed(mux, {
                        {"GET", "/health/status", 200, "healthStatus"},
                        {"GET", "/acme/status", 200, "tenantStatus", "", {{"tenant", "acme"}}},
                        {"GET", "/health/live", 200, "healthLive"},
                        {"POST", "/health/live", 200, "postHealth", "", {{"part", "live"}}},
                        {"GET", "/health/other", 405, "Method Not Allowed\n"},
                        {"GET", "/health/live/more", 404, "404 page not found\n"},
                        {"PUT", "/acme/status", 405, "Method Not Allowed\n"},
                    });
}

TEST(MuxTest, RefusesMalformedAndConflictingPatterns) {
  struct {
    std::vector<std::string> patterns;  // the last one must be refused
    std::string message;                // part of the error text
  } cases[] = {
      {{"GET /a/{x}", "GET /a/{y}"}, "conflicts with pattern \"GET /a/{x}\""},
      {{"/a/", "/a/"}, "conflicts"},
      // GET is narrower on the method, /a/{x} wider on the path: neither wins.
      {{"/a/b", "GET /a/{x}"}, "conflicts"},
      {{"GET /a/{x}/c", "GET /a/b/{y}"}, "conflicts"},
      {{"GET /f/{p...}", "GET /f/"}, "conflicts"},
      {{""}, "invalid pattern"},
      {{"GET ab"}, "missing /"},
      {{"GET /a/{x"}, "must end with '}'"},
      {{"GET /a/x{y}"}, "must start with '{'"},
      {{"/a/{rest...}/b"}, "not at end"},
      {{"/a/{$}/b"}, "not at end"},
      {{"/a/{x}/{x}"}, "duplicate wildcard name"},
      {{"/a/{1x}"}, "bad wildcard name"},
      {{"GET /a/../b"}, "unclean path"},
      {{"BAD(METHOD) /a"}, "invalid method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patterns.back());
    ServeMux mux;
    for (std::size_t i = 0; i + 1 < c.patterns.size(); ++i) mux.handle(c.patterns[i], noop);
    try {
      mux.handle(c.patterns.back(), noop);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  ServeMux mux;
  EXPECT_THROW(mux.handle("/a", nullptr), std::invalid_argument);
}

TEST(MuxTest, AwaitsTheRouteHandler) {
  // A route handler that suspends: the mux's answer is complete only once
  // the handler has resumed and finished.
  ServeMux mux;
  mux.handle("GET /later", [](Response& w, Request&) -> async::Task<void> {
    co_await async::sleepFor(ctx::Context::background(), std::chrono::milliseconds(20));
    w.status = 202;
    w.body = "resumed";
  });
  Request r = makeRequest("GET", "/later");
  Response w;
  serve(mux, w, r);
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "resumed");
}

TEST(MuxTest, CleanPath) {
  std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},         {"//a/../b", "/b"},   {"/a/./b/", "/a/b/"},
      {"/../a", "/a"},    {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"/a//b//", "/a/b/"},
      {"a/b", "/a/b"},    {"/a/%2e%2e/b", "/a/%2e%2e/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace quorvel::http
