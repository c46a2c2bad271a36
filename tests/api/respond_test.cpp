// The JSON answers and request bodies every handler shares.
#include "internal/api/respond.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/db/db.h"

namespace quorvel::api {
namespace {

using Json = nlohmann::ordered_json;

std::string body(const Json& v) { return encodeJSON(v); }

TEST(WriteJSON, ErrorAnswerShape) {
  http::Response w;
  w.headers.set("Content-Type", "text/html");
  writeErr(w, 409, "domain already in use");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"error\":\"domain already in use\"}\n");
  EXPECT_EQ(w.headers.values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
}

TEST(WriteJSON, NoContentSendsNoBodyButTheType) {
  http::Response w;
  writeJSON(w, 204, Json{{"ignored", true}});
  EXPECT_EQ(w.status, 204);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
}

TEST(WriteJSON, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Each byte that starts no valid sequence becomes one replacement.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut short
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(c.in), c.want + "\n") << c.in;
  }
  // Keys are escaped like values.
  EXPECT_EQ(body(Json{{"<k>", 1}}), "{\"\\u003ck\\u003e\":1}\n");
}

TEST(WriteJSON, Numbers) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(c.in), c.want + "\n") << c.in;
  }
  EXPECT_EQ(body(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\n");
  EXPECT_EQ(body(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615\n");
  EXPECT_EQ(body(Json{{"ok", true}, {"n", nullptr}, {"l", Json::array({1, "x", false})}}),
            "{\"ok\":true,\"n\":null,\"l\":[1,\"x\",false]}\n");
}

TEST(WriteJSON, UnencodableValueLeavesTheBodyEmpty) {
  http::Response w;
  writeJSON(w, 200, Json{{"ratio", std::nan("")}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(body(Json::array({std::numeric_limits<double>::infinity()})), "");
}

TEST(WriteJSON, RecordsKeepTheirOrderAndMapsAreSorted) {
  Json record = Json::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  record["mid"] = Json{{"y", 1}, {"x", 2}};
  EXPECT_EQ(body(record), "{\"zeta\":1,\"alpha\":2,\"mid\":{\"y\":1,\"x\":2}}\n");

  nlohmann::json map = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  http::Response w;
  writeJSON(w, 200, map);
  EXPECT_EQ(w.body, "{\"alpha\":2,\"mid\":3,\"zeta\":1}\n");
}

TEST(WriteJSON, BytesTimesAndRawDocuments) {
  EXPECT_EQ(body(jsonBytes(std::string("\x00\x01\xff", 3))), "\"AAH/\"\n");
  EXPECT_EQ(body(jsonBytes("ab")), "\"YWI=\"\n");
  EXPECT_EQ(body(jsonBytesOrNull("")), "null\n");
  EXPECT_EQ(body(jsonBytesOrNull("{}")), "\"e30=\"\n");

  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1781449349)) + std::chrono::milliseconds(500);
  EXPECT_EQ(body(jsonTime(t)), "\"2026-06-14T15:02:29.5Z\"\n");

  // Number text is kept as written; only white space goes, and the strings
  // get the same escapes as everything else.
  EXPECT_EQ(body(Json{{"limits", rawJSON(" {\n \"cpu\" : [1, 2.50 ,1e3],\"n\":\"<a b>\" } ")}}),
            "{\"limits\":{\"cpu\":[1,2.50,1e3],\"n\":\"\\u003ca b\\u003e\"}}\n");
  EXPECT_EQ(body(rawJSON("{not json")), "null\n");
}

// ---- writeErrStatus ----

struct ErrCase {
  const char* name;
  std::function<void()> raise;
  int status;
  std::string body;
  bool logged;
};

TEST(WriteErrStatus, MapsKindsAndHidesTheRest) {
  const ErrCase cases[] = {
      {"unauthorized", [] { throw ErrUnauthorized(); }, 401, R"({"error":"unauthorized"})", false},
      {"unauthorized with a longer text", [] { throw ErrUnauthorized("api key: unauthorized"); }, 401,
       R"({"error":"unauthorized"})", false},
      {"wrapped unauthorized",
       [] {
         try {
           throw ErrUnauthorized();
         } catch (const std::exception& e) {
           throw wrapError("authenticate: ", e);
         }
       },
       401, R"({"error":"unauthorized"})", false},
      {"nested unauthorized",
       [] {
         try {
           throw ErrUnauthorized();
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       401, R"({"error":"unauthorized"})", false},
      {"forbidden", [] { throw ErrForbidden(); }, 403, R"({"error":"forbidden"})", false},
      {"not found", [] { throw notFoundError(); }, 404, R"({"error":"not found"})", false},
      {"wrapped twice not found",
       [] {
         try {
           try {
             throw notFoundError();
           } catch (const std::exception& e) {
             throw wrapError("lookup: ", e);
           }
         } catch (const std::exception& e) {
           throw wrapError("remote: ", e);
         }
       },
       404, R"({"error":"not found"})", false},
      {"database error", [] { throw db::Error("relation \"x\" does not exist", "42P01"); }, 500,
       R"({"error":"internal error"})", true},
      {"no rows is just another error", [] { throw db::NoRows(); }, 500, R"({"error":"internal error"})", true},
  };
  for (const auto& c : cases) {
    http::Response w;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      c.raise();
    } catch (const std::exception& e) {
      writeErrStatus(w, e);
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body + "\n") << c.name;
    EXPECT_EQ(out, "") << c.name;
    if (c.logged) {
      EXPECT_NE(err.find(" ERROR request failed err="), std::string::npos) << c.name << ": " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

TEST(WriteErrStatus, LogsTheCauseButAnswersWithoutIt) {
  http::Response w;
  testing::internal::CaptureStderr();
  writeErrStatus(w, std::make_exception_ptr(db::Error("password authentication failed")));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body.find("password"), std::string::npos);
  EXPECT_NE(err.find(R"(err="password authentication failed")"), std::string::npos) << err;
}

// ---- decodeJSON ----

struct Target {
  std::string name = "keep";
  int64_t count = 7;
  double ratio = 0;
  bool on = false;
  std::optional<int64_t> replicas = 3;
  std::optional<std::string> note;
  std::vector<std::string> tags{"old"};
  std::map<std::string, std::string> labels;
  Json extra;
  struct {
    std::string host;
    int port = 0;
  } inner;
  JsonRecord innerRec;
  JsonRecord rec;

  Target() {
    innerRec.field("host", &inner.host).field("port", &inner.port);
    rec.field("name", &name)
        .field("count", &count)
        .field("ratio", &ratio)
        .field("on", &on)
        .field("replicas", &replicas)
        .field("note", &note)
        .field("tags", &tags)
        .field("labels", &labels)
        .field("extra", &extra)
        .field("inner", &innerRec);
  }
};

std::string decode(const std::string& text, Target& t) {
  http::Request r;
  r.body = text;
  return decodeJSON(r, t.rec);
}

TEST(DecodeJSON, Messages) {
  std::string pad(kMaxJSONBody - std::string(R"({"name":""})").size(), 'x');
  std::string exact = R"({"name":")" + pad + R"("})";
  ASSERT_EQ(exact.size(), kMaxJSONBody);
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exactly the limit", exact, ""},
      {"one byte over", exact + " ", "request body too large"},
      {"invalid UTF-8 inside a string", "{\"name\":\"a\xff\"}", "request body must be valid UTF-8 JSON"},
      {"encoded surrogate", "{\"name\":\"\xed\xa0\x80\"}", "request body must be valid UTF-8 JSON"},
      {"empty", "", "invalid JSON body"},
      {"white space only", " \n", "invalid JSON body"},
      {"lone brace", "{", "invalid JSON body"},
      {"undeclared key", R"({"name":"a","bogus":1})", "invalid JSON body"},
      {"not an object", R"(["name"])", "invalid JSON body"},
      {"string for a number", R"({"count":"1"})", "invalid JSON body"},
      {"fraction for an integer", R"({"count":1.0})", "invalid JSON body"},
      {"exponent for an integer", R"({"count":1e2})", "invalid JSON body"},
      {"integer out of range", R"({"count":9223372036854775808})", "invalid JSON body"},
      {"int field out of its range", R"({"inner":{"port":2147483648}})", "invalid JSON body"},
      {"number for a string", R"({"name":1})", "invalid JSON body"},
      {"string for a bool", R"({"on":"true"})", "invalid JSON body"},
      {"object for a list", R"({"tags":{}})", "invalid JSON body"},
      {"number in a string map", R"({"labels":{"a":1}})", "invalid JSON body"},
      {"undeclared nested key", R"({"inner":{"hostname":"x"}})", "invalid JSON body"},
      {"trailing text ignored", R"({"name":"a"} trailing {)", ""},
      {"a second value ignored", R"({"name":"a"}{"bogus":1})", ""},
      {"top-level null", "null", ""},
  };
  for (const auto& c : cases) {
    Target t;
    EXPECT_EQ(decode(c.body, t), c.want) << c.name;
  }
}

TEST(DecodeJSON, FillsFieldsByTheGoRules) {
  Target t;
  ASSERT_EQ(decode(R"({"NAME":"n","Count":-5,"ratio":2,"on":true,"replicas":null,"note":"hi",)"
                   R"("tags":["a",null],"labels":{"k":"v"},"extra":{"x":[1]},"inner":{"Host":"h","port":80}})",
                   t),
            "");
  EXPECT_EQ(t.name, "n");
  EXPECT_EQ(t.count, -5);
  EXPECT_EQ(t.ratio, 2.0);
  EXPECT_TRUE(t.on);
  EXPECT_FALSE(t.replicas.has_value());
  EXPECT_EQ(t.note, "hi");
  EXPECT_EQ(t.tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(t.labels, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(t.extra.dump(), R"({"x":[1]})");
  EXPECT_EQ(t.inner.host, "h");
  EXPECT_EQ(t.inner.port, 80);
  EXPECT_TRUE(t.rec.has("replicas"));
  EXPECT_TRUE(t.rec.has("name"));
}

TEST(DecodeJSON, NullLeavesPlainFieldsAndAbsentKeysAlone) {
  Target t;
  ASSERT_EQ(decode(R"({"name":null,"count":null,"inner":null,"tags":null,"extra":null})", t), "");
  EXPECT_EQ(t.name, "keep");
  EXPECT_EQ(t.count, 7);
  EXPECT_TRUE(t.tags.empty());  // a list is cleared
  EXPECT_TRUE(t.extra.is_null());
  EXPECT_EQ(t.replicas, 3);  // absent
  EXPECT_FALSE(t.rec.has("replicas"));
  EXPECT_TRUE(t.rec.has("name"));
}

TEST(DecodeJSON, ExactKeyWinsOverFoldedAndLaterKeysWin) {
  std::string lower, upper;
  JsonRecord rec;
  rec.field("name", &lower).field("Name", &upper);
  http::Request r;
  r.body = R"({"Name":"U","name":"l","NAME":"L"})";
  ASSERT_EQ(decodeJSON(r, rec), "");
  EXPECT_EQ(upper, "U");
  EXPECT_EQ(lower, "L");
}

TEST(DecodeJSON, ATypeErrorStillFillsTheOtherFields) {
  // A handler with an optional body goes on with what could be read.
  Target t;
  EXPECT_EQ(decode(R"({"count":"x","name":"later"})", t), "invalid JSON body");
  EXPECT_EQ(t.name, "later");
  EXPECT_EQ(t.count, 7);
}

TEST(DecodeJSON, ListsOfRecords) {
  struct Env {
    std::string name, value;
  };
  std::vector<Env> env;
  JsonRecord rec;
  rec.custom("env", listOf<Env>(&env, [](Env& e, JsonRecord& r) { r.field("name", &e.name).field("value", &e.value); }));
  http::Request r;
  r.body = R"({"env":[{"name":"A","value":"1"},{"name":"B"}]})";
  ASSERT_EQ(decodeJSON(r, rec), "");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[1].name, "B");
  r.body = R"({"env":[{"name":"A","bogus":"1"}]})";
  EXPECT_EQ(decodeJSON(r, rec), "invalid JSON body");
}

TEST(DecodeJSON, FreeFormMaps) {
  http::Request r;
  nlohmann::ordered_json m;
  r.body = R"({"b":1,"a":{"x":null}} tail)";
  ASSERT_EQ(decodeJSON(r, m), "");
  EXPECT_EQ(m.dump(), R"({"b":1,"a":{"x":null}})");
  r.body = "[1]";
  EXPECT_EQ(decodeJSON(r, m), "invalid JSON body");
  r.body = "{\"a\":\"\xc3\x28\"}";
  EXPECT_EQ(decodeJSON(r, m), "request body must be valid UTF-8 JSON");

  std::map<std::string, std::string> sm{{"old", "1"}};
  r.body = R"({"k":"v"})";
  ASSERT_EQ(decodeJSON(r, sm), "");
  EXPECT_EQ(sm, (std::map<std::string, std::string>{{"k", "v"}, {"old", "1"}}));
  r.body = R"({"k":true})";
  EXPECT_EQ(decodeJSON(r, sm), "invalid JSON body");
}

TEST(DecodeJSON, UnpairedSurrogateEscapesReadAsReplacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"name":"a\ud800b"})", "a" + fffd + "b"},                // high half alone
      {R"({"name":"\udc00"})", fffd},                              // low half alone
      {R"({"name":"\ud800\u0041"})", fffd + "A"},                 // high half before another escape
      {R"({"name":"\uD800\uD800\uDC00"})", fffd + "\xf0\x90\x80\x80"},  // then a valid pair
      {R"({"name":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},          // a pair is untouched
      {R"({"name":"\\ud800"})", "\\ud800"},                       // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    std::string name;
    JsonRecord rec;
    rec.field("name", &name);
    http::Request r;
    r.body = c.body;
    ASSERT_EQ(decodeJSON(r, rec), "") << c.body;
    EXPECT_EQ(name, c.want) << c.body;
  }
}

TEST(DecodeJSON, NestingBeyondTenThousandLevelsIsRefused) {
  // Deeper documents would overflow the request thread's stack when copied
  // into a raw field; they are refused before they are built.
  auto nested = [](std::size_t depth) {
    return R"({"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  for (std::size_t depth : {std::size_t{10000}, std::size_t{10001}, std::size_t{500000}}) {
    Target t;
    EXPECT_EQ(decode(nested(depth), t), depth <= 10000 ? "" : "invalid JSON body") << depth;
  }
  nlohmann::ordered_json m;
  http::Request r;
  r.body = nested(500000);
  EXPECT_EQ(decodeJSON(r, m), "invalid JSON body");
  // Trailing text is still never read, however it nests.
  Target t;
  EXPECT_EQ(decode(R"({"name":"a"})" + std::string(20000, '['), t), "");
}

TEST(DecodeJSON, UnlimitedFormSkipsTheLimits) {
  std::string name;
  JsonRecord rec;
  rec.field("name", &name);
  http::Request r;
  r.body = "{\"name\":\"a\xff" + std::string(kMaxJSONBody, 'b') + "\",\"unknown\":1}";
  ASSERT_EQ(decodeJSONUnlimited(r, rec), "");
  EXPECT_EQ(name.substr(0, 4), "a\xef\xbf\xbd" "");
  EXPECT_EQ(name.size(), 4 + kMaxJSONBody);
  r.body = "{";
  EXPECT_EQ(decodeJSONUnlimited(r, rec), "invalid JSON body");
}

}  // namespace
}  // namespace quorvel::api
