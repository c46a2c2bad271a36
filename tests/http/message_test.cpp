#include "internal/http/message.h"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    EXPECT_EQ(r.hasQuery(c.name), c.present) << c.name;
    EXPECT_EQ(r.query(c.name), c.value) << c.name;
  }
  r.pathValues["id"] = "42";
  EXPECT_EQ(r.pathValue("id"), "42");
  EXPECT_EQ(r.pathValue("other"), "");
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
