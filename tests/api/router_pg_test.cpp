// Walks the transcription of the route tables: every registration that the
// code binds must give a request without credentials the answer of the
// transcription's last column, on the listener it names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "tests/api/route_harness.h"
#include "tests/api/routes_transcription.h"

namespace quorvel::testroutes {
namespace {

using api::Listener;

// A concrete path for a pattern: every wildcard segment gets a sample value.
std::string samplePath(const std::string& pattern) {
  static const std::regex wildcard(R"(\{[A-Za-z]+\})");
  return std::regex_replace(pattern, wildcard, "3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11");
}

const api::RouteRow* codeRow(const TranscribedRoute& t, const std::string& env) {
  for (const api::Registration& reg : api::registrationsFor(env)) {
    if (t.listener == api::listenerName(reg.listener) && reg.row->pattern == t.muxPattern() &&
        api::chainText(reg.row->chain) == t.chain) {
      return reg.row;
    }
  }
  return nullptr;
}

class RouteWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new Database(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // A client address of its own per probe, so no probe drains another's bucket.
  std::string nextRemote() {
    ++clients_;
    return "10.9." + std::to_string(clients_ / 250) + "." + std::to_string(clients_ % 250 + 1) + ":41000";
  }

  void expectAnswer(const http::Response& w, const std::string& answer, const std::string& where) {
    static const std::regex quoted(R"(^(\d{3}) "([^"]*)\")");
    static const std::regex object(R"(^(\d{3}) (\{[^ ]*\}))");
    static const std::regex bare(R"(^(\d{3}) \()");
    std::smatch m;
    if (std::regex_search(answer, m, quoted)) {
      const int status = std::stoi(m[1]);
      EXPECT_EQ(w.status, status) << where << ": " << w.body;
      if (status < 300) {
        EXPECT_EQ(w.body, m[2].str()) << where;  // the plain-text health answer
      } else {
        EXPECT_EQ(w.body, errBody(m[2])) << where;
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << where;
      }
    } else if (std::regex_search(answer, m, object)) {
      EXPECT_EQ(w.status, std::stoi(m[1])) << where;
      EXPECT_EQ(nlohmann::json::parse(w.body, nullptr, false), nlohmann::json::parse(m[2].str())) << where;
    } else if (std::regex_search(answer, m, bare)) {
      EXPECT_EQ(w.status, std::stoi(m[1])) << where;
      EXPECT_TRUE(nlohmann::json::parse(w.body, nullptr, false).is_object()) << where << ": " << w.body;
    } else {
      ADD_FAILURE() << where << ": cannot read the expected answer: " << answer;
    }
  }

  // Rows whose answer "depends": each needs a probe of its own.
  void probeDepends(Harness& h, const TranscribedRoute& t, const api::RouteRow& row, bool bootstrapKeySet) {
    const std::string where = t.key();
    http::ServeMux& mux = h.mux(t.listener);
    if (t.handler == "handleCreateTenant") {
      Call c{"POST", t.pattern, {{"Content-Type", "application/json"}}, "{}", nextRemote()};
      http::Response w = h.call(mux, c);
      if (bootstrapKeySet) {
        EXPECT_EQ(w.status, 401) << where;
        EXPECT_EQ(w.body, errBody("unauthorized")) << where;
      } else {
        EXPECT_EQ(w.status, 403) << where;
        EXPECT_EQ(w.body, errBody("tenant creation disabled: BOOTSTRAP_API_KEY not set")) << where;
      }
      return;
    }
    if (t.handler == "handleNocAlertIngest") {
      // The body is checked before anyone is asked who is calling.
      Call bad{"POST", t.pattern, {{"Content-Type", "application/json"}}, "not json", nextRemote()};
      http::Response a = h.call(mux, bad);
      EXPECT_EQ(a.status, 400) << where;
      EXPECT_EQ(a.body, errBody("invalid JSON body")) << where;
      Call anonymous{"POST", t.pattern, {{"Content-Type", "application/json"}},
                     R"({"fingerprint":"disk","severity":"warning","state":"active","title":"t"})", nextRemote()};
      http::Response b = h.call(mux, anonymous);
      EXPECT_EQ(b.status, 401) << where;
      EXPECT_EQ(b.body, errBody("unauthorized")) << where;
      return;
    }
    if (t.handler == "handleGitSmart") {
      const bool prod = bootstrapKeySet;  // the production walk is the one with the key
      Call malformed{"GET", "/git/acme/web.git/objects/info/packs", {}, "", nextRemote()};
      Call repo{"GET", "/git/acme/web.git/info/refs", {}, "", nextRemote()};
      http::Response a = h.call(mux, malformed);
      http::Response b = h.call(mux, repo);
      if (prod) {
        for (const http::Response* w : {&a, &b}) {
          EXPECT_EQ(w->status, 403) << where;
          EXPECT_EQ(w->body, errBody("source deployments are disabled in production; publish a prebuilt OCI artifact"))
              << where;
        }
        return;
      }
      EXPECT_EQ(a.status, 404) << where;
      EXPECT_EQ(a.body, errBody("not found")) << where;
      EXPECT_EQ(b.status, 401) << where;
      EXPECT_EQ(b.body, errBody("authentication required")) << where;
      EXPECT_EQ(b.headers.get("WWW-Authenticate"), "Basic realm=\"quorvel git\"") << where;
      return;
    }
    if (row.handler.name == "panel.serveDist" || row.handler.name == "nocpanel.serveDist") {
      const std::string mount(row.handler.arg);
      // A console: a browser's page under the mount gets the index, a script
      // that is not there the plain miss.
      http::Response page = h.call(mux, Call{"GET", mount + "apps/123", {{"Accept", "text/html"}}, "", nextRemote()});
      EXPECT_EQ(page.status, 200) << where;
      EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8") << where;
      http::Response miss = h.call(mux, Call{"GET", mount + "missing.js", {{"Accept", "*/*"}}, "", nextRemote()});
      EXPECT_EQ(miss.status, 404) << where;
      EXPECT_EQ(miss.body, "404 page not found\n") << where;
      EXPECT_EQ(miss.headers.get("Content-Type"), "text/plain; charset=utf-8") << where;
      return;
    }
    if (!row.chain.empty() && row.chain.front().kind == api::ChainElement::Kind::RateLimit) {
      // Needs no credential: the handler answers by what it got, until this
      // registration's bucket for the address is empty. The requests are the
      // cheapest the handler refuses (a broken body; a host with no name) so
      // the whole burst goes out faster than the bucket refills one token.
      const int burst = static_cast<int>(row.chain.front().burst);
      Call c{t.method, t.pattern, {{"Content-Type", "application/json"}}, "{", nextRemote()};
      if (t.handler == "handleBranding") {
        c.body.clear();
        http::Response first = h.call(mux, c);
        EXPECT_EQ(first.status, 404) << where;
        EXPECT_EQ(first.body, errBody("unknown domain")) << where;
        c.host = ":8080";
      } else {
        http::Response first = h.call(mux, c);
        EXPECT_EQ(first.status, 400) << where << ": " << first.body;
        EXPECT_EQ(first.body, errBody("invalid JSON body")) << where;
      }
      for (int i = 1; i < burst; ++i) {
        http::Response w = h.call(mux, c);
        ASSERT_NE(w.status, 429) << where << ": request " << i + 1 << " of a burst of " << burst;
        ASSERT_LT(w.status, 500) << where << ": " << w.body;
      }
      http::Response over = h.call(mux, c);
      EXPECT_EQ(over.status, 429) << where;
      EXPECT_EQ(over.body, errBody("rate limit exceeded")) << where;
      return;
    }
    ADD_FAILURE() << where << ": bound, but this walk has no probe for its answer yet: " << t.answer;
  }

  void walk(const std::map<std::string, std::string>& env, bool bootstrapKeySet) {
    Harness h(db_->pool, env);
    const std::string mode = env.count("QUORVEL_ENV") ? env.at("QUORVEL_ENV") : "";
    int walked = 0;
    for (const TranscribedRoute& t : loadTranscription()) {
      const api::RouteRow* row = codeRow(t, mode);
      if (!row) continue;  // the other environment's variant of the public "/metrics"
      if (!api::isBound(*row)) {
        // Not registered: the request is answered by whatever else matches
        // (the multiplexer's 404 or 405 at most), never by the row's chain.
        continue;
      }
      ++walked;
      if (t.answer.rfind("depends:", 0) == 0) {
        probeDepends(h, t, *row, bootstrapKeySet);
        continue;
      }
      Call c{t.method == "ANY" ? "GET" : t.method, samplePath(t.pattern), {}, "", nextRemote()};
      if (t.handler == "handleMetrics" && t.answer.rfind("200", 0) == 0) {
        // The open metrics page is the exposition text, not JSON.
        http::Response w = h.call(h.mux(t.listener), c);
        EXPECT_EQ(w.status, 200) << t.key();
        EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; version=0.0.4") << t.key();
        continue;
      }
      expectAnswer(h.call(h.mux(t.listener), c), t.answer, t.key());
    }
    EXPECT_GT(walked, 0);
  }

  static Database* db_;
  int clients_ = 0;
};

Database* RouteWalk::db_ = nullptr;

TEST_F(RouteWalk, EveryBoundRowAnswersAsTranscribedOutsideProduction) { walk({}, false); }

TEST_F(RouteWalk, EveryBoundRowAnswersAsTranscribedInProduction) {
  walk({{"QUORVEL_ENV", "prod"}, {"BOOTSTRAP_API_KEY", "walk-bootstrap-key"}}, true);
}

// Unbound rows are not registered at all: on the internal listener, which
// has no console, their paths get the multiplexer's own answers.
TEST_F(RouteWalk, UnboundRowsAreLeftToTheMultiplexer) {
  Harness h(db_->pool, {});
  for (const TranscribedRoute& t : loadTranscription()) {
    if (t.listener != "internal") continue;
    const api::RouteRow* row = codeRow(t, "");
    ASSERT_NE(row, nullptr) << t.key();
    if (api::isBound(*row)) continue;
    Call c{t.method, samplePath(t.pattern), {}, "", nextRemote()};
    http::Response w = h.call(h.internal, c);
    EXPECT_TRUE(w.status == 404 || w.status == 405) << t.key() << " answered " << w.status;
  }
}

// Each registration of a limited route has its own buckets: the public copy
// of the operator login, the operator listener's, and tenant login.
TEST_F(RouteWalk, CopiesOfALimitedRouteKeepSeparateBuckets) {
  Harness h(db_->pool, {});
  ASSERT_TRUE(api::isBound(*codeRow({"operator", "POST", "/v1/noc/login", "rate:10,1", "", 1, ""}, "")));
  const std::string remote = nextRemote();
  Call login{"POST", "/v1/noc/login", {{"Content-Type", "application/json"}}, "{", remote};
  for (int i = 0; i < 10; ++i) ASSERT_EQ(h.call(h.pub, login).status, 400) << "request " << i + 1;
  EXPECT_EQ(h.call(h.pub, login).status, 429);
  EXPECT_EQ(h.call(h.noc, login).status, 400);
  Call tenantLogin = login;
  tenantLogin.path = "/v1/login";
  EXPECT_EQ(h.call(h.pub, tenantLogin).status, 400);
}

}  // namespace
}  // namespace quorvel::testroutes
