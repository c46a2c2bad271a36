// A file set served under a prefix: names, the index fallback for browser
// navigations, the plain miss, and the static-content answers (ranges, HEAD,
// no dates or entity tags) of bytes held in memory.
#include "internal/http/file_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/async/async.h"
#include "tests/support/collected_body.h"

namespace quorvel::http {
namespace {

// Only files under "dist" form the set. other/secret.txt lies outside that folder and is used to
// check that it cannot be reached. As a function-local static, one vector lives for the whole
// process.
const std::vector<embed::File>& fixture() {
  static const std::vector<embed::File> files = {
      {"dist/assets/index-abc.css", "body{}"},
      {"dist/assets/index-abc.js", "console.log('quorvel')"},
      {"dist/index.html", "<!doctype html><title>x</title>"},
      {"dist/version.json", "{\"version\":\"1.0.0\"}\n"},
      {"other/secret.txt", "not part of the set"},
  };
  return files;
}

struct Served {
  Response w;
  std::string body;
};

// Runs the handler to completion and collects the body through testsupport::bodyOf, whether the
// response set it whole or streams it.
Served serve(const HandlerFunc& h, const std::string& method, const std::string& path,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Served out;
  Request r;
  r.method = method;
  r.path = path;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  async::runBlocking(h(out.w, r));
  out.body = testsupport::bodyOf(out.w);
  return out;
}

constexpr const char* kIndex = "<!doctype html><title>x</title>";
constexpr const char* kScript = "console.log('quorvel')";
constexpr const char* kMiss = "404 page not found\n";

TEST(FileSet, NamesFallbackAndMisses) {
  const HandlerFunc atRoot = serveFileSet(fixture(), "dist", "/");
  const HandlerFunc atPanel = serveFileSet(fixture(), "dist", "/panel/");
  struct Case {
    const HandlerFunc* h;
    std::string path, accept;
    int status;
    std::string body, contentType;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string js = "text/javascript; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {&atRoot, "/", "", 200, kIndex, html},
      {&atPanel, "/panel/", "", 200, kIndex, html},
      {&atRoot, "/assets/index-abc.js", "*/*", 200, kScript, js},
      {&atPanel, "/panel/assets/index-abc.js", "*/*", 200, kScript, js},
      {&atRoot, "/assets/index-abc.css", "text/css,*/*;q=0.1", 200, "body{}", "text/css; charset=utf-8"},
      {&atRoot, "/version.json", "", 200, "{\"version\":\"1.0.0\"}\n", "application/json"},
      // A browser navigation to a route of the application itself.
      {&atRoot, "/apps/123", "text/html,application/xhtml+xml,*/*;q=0.8", 200, kIndex, html},
      {&atPanel, "/panel/apps/123", "text/html", 200, kIndex, html},
      {&atRoot, "/missing.js", "*/*", 404, kMiss, plain},
      {&atRoot, "/v1/apps", "application/json", 404, kMiss, plain},
      // Names that are not names of the set: a directory, a trailing slash,
      // dot segments, an empty element, a file outside the set's folder.
      {&atRoot, "/assets", "*/*", 404, kMiss, plain},
      {&atRoot, "/assets/", "*/*", 404, kMiss, plain},
      {&atRoot, "/assets/../index.html", "*/*", 404, kMiss, plain},
      {&atRoot, "/assets/./index-abc.js", "*/*", 404, kMiss, plain},
      {&atRoot, "/../other/secret.txt", "*/*", 404, kMiss, plain},
      {&atRoot, "/assets//index-abc.js", "text/html", 200, kIndex, html},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " Accept: " + c.accept);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.accept.empty()) headers.push_back({"Accept", c.accept});
    Served s = serve(*c.h, "GET", c.path, headers);
    EXPECT_EQ(s.w.status, c.status);
    EXPECT_EQ(s.body, c.body);
    // A missing header reads as empty text, which the range cases also rely on.
    EXPECT_EQ(s.w.headers.get("Content-Type"), c.contentType);
  }
}

TEST(FileSet, StaticContentWithoutDates) {
  const HandlerFunc h = serveFileSet(fixture(), "dist", "/");
  const std::string script = kScript;
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  };
  const std::vector<Case> cases = {
      {"GET", {{"Range", "bytes=0-9"}}, 206, script.substr(0, 10), "bytes 0-9/22"},
      {"GET", {{"Range", "bytes=-5"}}, 206, script.substr(17), "bytes 17-21/22"},
      {"GET", {{"Range", "bytes=40-"}}, 416, "", "bytes */22"},
      {"HEAD", {}, 200, "", ""},
      // Without a modification time no date condition holds: the whole file.
      {"GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200, script, ""},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200, script, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " " + c.headers.front().first + ": " + c.headers.front().second));
    Served s = serve(h, c.method, "/assets/index-abc.js", c.headers);
    EXPECT_EQ(s.w.status, c.status);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.w.headers.get("Content-Range"), c.contentRange);
    // A 416 is not checked for Content-Length. For HEAD the length is the file's full size, even
    // though no body is sent.
    if (c.status != 416) {
      EXPECT_EQ(s.w.headers.get("Content-Length"), std::to_string(c.method == "HEAD" ? script.size() : c.body.size()));
    }
    // Bytes held in memory get no date, entity tag or caching headers.
    for (const char* absent : {"Last-Modified", "ETag", "Cache-Control", "Expires"}) {
      EXPECT_FALSE(s.w.headers.has(absent)) << absent;
    }
  }
}

}  // namespace
}  // namespace quorvel::http
