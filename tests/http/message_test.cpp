/*
 * Checks the message types' small helpers on their own, with no connection: header lookup and
 * replacement, query and path values on a Request, readBody's size limit, and the two unescaping
 * functions. Header names are compared without case while entries keep their order. readBody is
 * driven by a fake reader that hands out three bytes at a time and counts what it gave, so each
 * case shows how much of a body readBody pulls before it refuses.
 */
#include "internal/http/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndKeepOrder) {
  Headers h;
  h.add("X-Request-Id", "a");
  h.add("Accept", "text/html");
  h.add("x-request-id", "b");
  EXPECT_EQ(h.get("X-REQUEST-ID"), "a");
  EXPECT_EQ(h.values("x-Request-Id"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.has("accept"));
  EXPECT_EQ(h.get("Missing"), "");

  // set keeps one entry for the name, so the three entries become two, and the later "b" is gone.
  h.set("X-Request-Id", "c");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].second, "c");  // replaced where it stood
  EXPECT_EQ(h.values("X-Request-Id"), (std::vector<std::string>{"c"}));

  h.del("ACCEPT");
  EXPECT_FALSE(h.has("Accept"));
  h.set("New", "v");
  EXPECT_EQ(h.get("new"), "v");
}

TEST(RequestTest, QueryValues) {
  Request r;
  r.rawQuery = "a=1&b=x+y%21&a=2&empty=&flag&bad=%zz&semi=1;x=2&c=%E2%9C%93";
  struct {
    std::string name;
    bool present;
    std::string value;
  } cases[] = {
      {"a", true, "1"},        // first value
      {"b", true, "x y!"},     // '+' is a blank in a query
      {"empty", true, ""},     {"flag", true, ""},
      {"bad", false, ""},      // malformed escape: the pair is dropped
      {"semi", false, ""},     // ';' is no separator: the pair is dropped
      {"c", true, "\xE2\x9C\x93"},
      {"missing", false, ""},
  };
  // Both calls are checked per name: "empty" and "flag" are present with an empty value, which
  // query alone would not tell apart from a missing or dropped name.
  for (const auto& c : cases) {
    EXPECT_EQ(r.hasQuery(c.name), c.present) << c.name;
    EXPECT_EQ(r.query(c.name), c.value) << c.name;
  }
  r.pathValues["id"] = "42";
  EXPECT_EQ(r.pathValue("id"), "42");
  EXPECT_EQ(r.pathValue("other"), "");
}

// A body handed out three bytes at a time, counting what was taken.
class PiecewiseBody : public BodyReader {
 public:
  // With declared false, declaredLength reports nothing, and readBody has to read to learn the
  // size.
  PiecewiseBody(std::string data, bool declared) : data_(std::move(data)), declared_(declared) {}
  async::Task<std::size_t> readSome(std::string& out, std::size_t max) override {
    // Once every byte is taken this yields 0, which is how the end of the body shows.
    std::size_t n = std::min({max, std::size_t{3}, data_.size() - taken});
    out.append(data_, taken, n);
    taken += n;
    co_return n;
  }
  std::optional<std::uint64_t> declaredLength() const override {
    return declared_ ? std::optional<std::uint64_t>(data_.size()) : std::nullopt;
  }
  // Public, so a test can see how many bytes readBody pulled, even when it refuses the body.
  std::size_t taken = 0;

 private:
  std::string data_;
  bool declared_;
};

TEST(RequestTest, ReadBodyUnderALimit) {
  struct {
    std::string name;
    std::string data;
    bool declared;
    std::size_t limit;
    bool tooLarge;
    std::size_t taken;  // bytes the reader handed out
  } cases[] = {
      {"declared over the limit: refused unread", "abcdefgh", true, 4, true, 0},
      {"declared at the limit", "abcd", true, 4, false, 4},
      {"undeclared over the limit: one byte past it read", "abcdefgh", false, 4, true, 5},
      {"undeclared at the limit", "abcd", false, 4, false, 4},
      {"empty", "", false, 0, false, 0},
  };
  // The expected counts bound readBody: a declared length over the limit means nothing is read,
  // and an undeclared body is read only up to one byte past the limit (5 for a limit of 4).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<PiecewiseBody>(c.data, c.declared);
    Request r;
    r.body = body;
    BodyRead got = async::runBlocking(r.readBody(c.limit));
    EXPECT_EQ(got.tooLarge, c.tooLarge);
    // A refused body leaves data empty rather than holding what was read.
    EXPECT_EQ(got.data, c.tooLarge ? "" : c.data);
    EXPECT_EQ(body->taken, c.taken);
  }
}

TEST(UnescapeTest, PathAndQuery) {
  struct {
    std::string in;
    bool pathOk;
    std::string path;
    std::string query;
  } cases[] = {
      {"a%20b+c", true, "a b+c", "a b c"},
      {"%2Fx%2f", true, "/x/", "/x/"},
      {"100%", false, "", ""},
      {"%4", false, "", ""},
      {"%g1", false, "", ""},
      {"", true, "", ""},
  };
  // Both functions succeed or fail on the same inputs and differ only on '+', which stays in a
  // path and becomes a blank in a query; a truncated or non-hex escape fails both.
  for (const auto& c : cases) {
    std::string p, q;
    EXPECT_EQ(unescapePath(c.in, p), c.pathOk) << c.in;
    EXPECT_EQ(unescapeQuery(c.in, q), c.pathOk) << c.in;
    if (c.pathOk) {
      EXPECT_EQ(p, c.path) << c.in;
      EXPECT_EQ(q, c.query) << c.in;
    }
  }
}

}  // namespace
}  // namespace quorvel::http
