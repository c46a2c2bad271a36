// The two consoles as the real binary serves them: the embedded files on
// the public and operator listeners, the index for browser navigations and
// the plain miss for everything else.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
using testsupport::HttpResult;

class Consoles : public ::testing::Test {
 protected:
  // All tests in the suite share one server process, started against a migrated database with the
  // listener ports' environment. The suite stops if the server is not serving.
  static void SetUpTestSuite() {
    db_ = new testsupport::TestDatabase(testsupport::TestDatabase::Schema::Migrated);
    ports_ = new testsupport::ListenerPorts();
    proc_ = new testsupport::ServerProcess(ports_->env(db_->url()));
    ASSERT_TRUE(testsupport::waitServing(*proc_, *ports_));
  }
  static void TearDownTestSuite() {
    // Teardown runs in reverse order of creation, so the server process goes before the database
    // it was given.
    delete proc_;
    delete ports_;
    delete db_;
  }
  // Both helpers build loopback URLs, pub for the public listener and noc for the operator
  // listener.
  static std::string pub(const std::string& path) { return "http://127.0.0.1:" + std::to_string(ports_->pub) + path; }
  static std::string noc(const std::string& path) { return "http://127.0.0.1:" + std::to_string(ports_->noc) + path; }

  // The script the tenant console's index names.
  static std::string scriptPath() {
    HttpResult index = httpRequest("GET", pub("/"));
    std::smatch m;
    // The script's file name is not fixed, so it is read from the index page. An empty result
    // means no match, which the calling test rejects.
    static const std::regex script(R"re(src="(/assets/index-[A-Za-z0-9_-]+\.js)")re");
    if (!std::regex_search(index.body, m, script)) return "";
    return m[1];
  }

  static testsupport::TestDatabase* db_;
  static testsupport::ListenerPorts* ports_;
  static testsupport::ServerProcess* proc_;
};

testsupport::TestDatabase* Consoles::db_ = nullptr;
testsupport::ListenerPorts* Consoles::ports_ = nullptr;
testsupport::ServerProcess* Consoles::proc_ = nullptr;

TEST_F(Consoles, IndexFallbackAndMisses) {
  struct Case {
    std::string method, url, accept;
    long status;
    std::string contentType;
    std::string bodyHas;  // a piece of the body, or the whole body of a miss
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET", pub("/"), "", 200, html, "<title>Quorvel Cloud</title>"},
      {"GET", pub("/panel/"), "", 200, html, "<title>Quorvel Cloud</title>"},
      {"GET", pub("/apps/123"), "text/html", 200, html, "lang=\"pt-BR\""},
      {"GET", pub("/missing.js"), "*/*", 404, plain, "404 page not found\n"},
      {"PUT", pub("/v1/apps"), "application/json", 404, plain, "404 page not found\n"},
      {"GET", pub("/version.json"), "", 200, "application/json", "{\"version\":\"1.0.0\"}\n"},
      {"GET", noc("/version.json"), "", 200, "application/json", "{\"version\":\"1.0.0\"}\n"},
      {"GET", noc("/"), "", 200, html, "<title>Quorvel NOC</title>"},
      {"GET", noc("/clusters/x"), "text/html", 200, html, "<title>Quorvel NOC</title>"},
      {"GET", noc("/missing.js"), "*/*", 404, plain, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.accept.empty()) headers.push_back({"Accept", c.accept});
    HttpResult res = httpRequest(c.method, c.url, headers);
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("content-type"), c.contentType);
    // Miss and JSON bodies are compared whole; for HTML only a known piece must appear.
    if (c.status == 404 || c.contentType == "application/json") {
      EXPECT_EQ(res.body, c.bodyHas);
    } else {
      EXPECT_NE(res.body.find(c.bodyHas), std::string::npos) << res.body;
    }
  }
  // /panel without its trailing slash is redirected with 301 to /panel/.
  HttpResult bare = httpRequest("GET", pub("/panel"));
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location"), "/panel/");
}

TEST_F(Consoles, ScriptUnderBothMountsWithRangesAndHead) {
  const std::string script = scriptPath();
  ASSERT_FALSE(script.empty());
  HttpResult whole = httpRequest("GET", pub(script));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-type"), "text/javascript; charset=utf-8");
  // The same script is served byte for byte under the /panel prefix.
  EXPECT_EQ(httpRequest("GET", pub("/panel" + script)).body, whole.body);

  // Range bytes=0-9 is inclusive, so a 206 carries 10 bytes, and Content-Range gives the full size
  // after the slash.
  HttpResult part = httpRequest("GET", pub(script), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  EXPECT_EQ(part.header("content-range"), "bytes 0-9/" + std::to_string(whole.body.size()));

  // HEAD reports the full length while sending no body.
  HttpResult head = httpRequest("HEAD", pub(script));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(whole.body.size()));

  // None of the three answers, whole, partial or HEAD, carries an ETag, Last-Modified or
  // Cache-Control header.
  for (const HttpResult* res : {&whole, &part, &head}) {
    for (const char* absent : {"etag", "last-modified", "cache-control"}) {
      EXPECT_EQ(res->header(absent), "") << absent;
    }
  }
}

}  // namespace
}  // namespace quorvel
