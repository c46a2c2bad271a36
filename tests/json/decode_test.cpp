// The rules every request body is read by: records, types, nulls, keys,
// lists, maps, surrogate escapes and nesting.
#include "internal/json/decode.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::json {
namespace {

using Json = nlohmann::ordered_json;

// Each field starts from a value no decode would choose ("keep", 7, 3, {"old"}), so a test can
// tell a field left alone from one written. innerRec is bound to the anonymous struct in the
// constructor and then bound under "inner" of rec.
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

// Returns the decoder's message, where an empty string means the body was accepted.
std::string decode(const std::string& text, Target& t) { return json::decode(text, t.rec); }

// Only two failure texts appear: one for bytes that are not valid UTF-8 (a raw 0xff, or an encoded
// surrogate) and "invalid JSON body" for every syntax, type, range or unknown-key error. Text
// after the first complete value is never read, and a top-level null is accepted.
TEST(DecodeJSON, Messages) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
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
    // A fresh Target per case keeps one case's fills from hiding another's.
    Target t;
    EXPECT_EQ(decode(c.body, t), c.want) << c.name;
  }
}

// Keys match their fields ignoring case ("NAME", "Count", "Host"). An integer fills a double, null
// resets an optional, and a null inside a string list becomes an empty string.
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
  // has reports a key that was present, even when its value was null.
  EXPECT_TRUE(t.rec.has("replicas"));
  EXPECT_TRUE(t.rec.has("name"));
}

// Null leaves a plain string or integer unchanged, clears a list and sets a raw field to null. An
// absent key leaves the optional at its default of 3 and is not reported by has.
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

// "Name" matches the upper field exactly, so it is not folded onto the lower one. "NAME" has no
// exact match, so it folds onto "name" and, coming later, overwrites "l" with "L".
TEST(DecodeJSON, ExactKeyWinsOverFoldedAndLaterKeysWin) {
  std::string lower, upper;
  JsonRecord rec;
  rec.field("name", &lower).field("Name", &upper);
  ASSERT_EQ(json::decode(R"({"Name":"U","name":"l","NAME":"L"})", rec), "");
  EXPECT_EQ(upper, "U");
  EXPECT_EQ(lower, "L");
}

// After a type error the decoder goes on: count keeps its 7 and the later "name" is still written.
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
  // listOf builds one Env per array element and binds it to a fresh record through the lambda, so
  // each element is checked like a record.
  rec.custom("env", listOf<Env>(&env, [](Env& e, JsonRecord& r) { r.field("name", &e.name).field("value", &e.value); }));
  ASSERT_EQ(json::decode(R"({"env":[{"name":"A","value":"1"},{"name":"B"}]})", rec), "");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[1].name, "B");
  // An undeclared key inside one element fails the whole body.
  EXPECT_EQ(json::decode(R"({"env":[{"name":"A","bogus":"1"}]})", rec), "invalid JSON body");
}

// A NUL can be stored nowhere: every form refuses it by the key it came
// under (nested ones too), after filling the fields as usual.
TEST(DecodeJSON, NULInAnyValueIsRefusedByItsKey) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // The message names the top-level key the NUL was found under, whether it sits in a nested
  // record, in a map key or value, in a list, or deep inside a raw value.
  const Case cases[] = {
      {"string field", R"({"count":1,"name":"a\u0000b"})", "name must not contain NUL characters"},
      {"nested record", R"({"inner":{"host":"\u0000"}})", "inner must not contain NUL characters"},
      {"string map value", R"({"labels":{"zone":"a\u0000"}})", "labels must not contain NUL characters"},
      {"string map key", R"({"labels":{"a\u0000":"x"}})", "labels must not contain NUL characters"},
      {"list", R"({"tags":["ok","\u0000"]})", "tags must not contain NUL characters"},
      {"raw value, deep", R"({"extra":{"a":[{"b":"\u0000"}]}})", "extra must not contain NUL characters"},
      {"escaped backslash and zero is no NUL", R"({"name":"\\u0000"})", ""},
  };
  // Each case runs through the record form, the free-form tree and the lenient form, and all three
  // must give the same message.
  for (const auto& c : cases) {
    Target t;
    EXPECT_EQ(decode(c.body, t), c.want) << c.name;
    nlohmann::ordered_json free;
    EXPECT_EQ(json::decode(c.body, free), c.want) << c.name << " (free form)";
    JsonRecord lenient;
    EXPECT_EQ(json::decodeLenient(c.body, lenient), c.want) << c.name << " (lenient)";
  }
  Target t;
  // The NUL comes before "count", yet count still gets 2, so the check runs after every field is
  // filled.
  ASSERT_EQ(decode(R"({"name":"a\u0000","count":2})", t), "name must not contain NUL characters");
  EXPECT_EQ(t.count, 2) << "the fields are filled all the same";
  std::map<std::string, std::string> sm;
  // For a string map the map's own key "k" is the key the message names.
  EXPECT_EQ(json::decode(R"({"k":"\u0000"})", sm), "k must not contain NUL characters");
}

// The free-form tree keeps key order and ignores the tail. It still requires an object at the top
// and valid UTF-8 (0xc3 followed by '(' is not a sequence).
TEST(DecodeJSON, FreeFormMaps) {
  nlohmann::ordered_json m;
  ASSERT_EQ(json::decode(R"({"b":1,"a":{"x":null}} tail)", m), "");
  EXPECT_EQ(m.dump(), R"({"b":1,"a":{"x":null}})");
  EXPECT_EQ(json::decode("[1]", m), "invalid JSON body");
  EXPECT_EQ(json::decode("{\"a\":\"\xc3\x28\"}", m), "request body must be valid UTF-8 JSON");

  // A string map merges: "old" survives and "k" is added. A non-string value fails the decode.
  std::map<std::string, std::string> sm{{"old", "1"}};
  ASSERT_EQ(json::decode(R"({"k":"v"})", sm), "");
  EXPECT_EQ(sm, (std::map<std::string, std::string>{{"k", "v"}, {"old", "1"}}));
  EXPECT_EQ(json::decode(R"({"k":true})", sm), "invalid JSON body");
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
    ASSERT_EQ(json::decode(c.body, rec), "") << c.body;
    EXPECT_EQ(name, c.want) << c.body;
  }
}

TEST(DecodeJSON, NestingBeyondTenThousandLevelsIsRefused) {
  // Deeper documents would overflow the request thread's stack when copied
  // into a raw field; they are refused before they are built.
  auto nested = [](std::size_t depth) {
    // The object under "extra" is one level and the depth-1 brackets add the rest. For depth 10000
    // that is 9999 '[' plus the object, so 10000 levels, which is accepted, while 10001 is
    // refused.
    return R"({"extra":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  for (std::size_t depth : {std::size_t{10000}, std::size_t{10001}, std::size_t{500000}}) {
    Target t;
    EXPECT_EQ(decode(nested(depth), t), depth <= 10000 ? "" : "invalid JSON body") << depth;
  }
  nlohmann::ordered_json m;
  EXPECT_EQ(json::decode(nested(500000), m), "invalid JSON body");
  // Trailing text is still never read, however it nests.
  Target t;
  // The 20000 '[' come after the first complete value, so they are never parsed and the body is
  // accepted.
  EXPECT_EQ(decode(R"({"name":"a"})" + std::string(20000, '['), t), "");
}

TEST(DecodeJSON, LenientFormSkipsTheRules) {
  std::string name;
  JsonRecord rec;
  rec.field("name", &name);
  const std::size_t big = std::size_t{1} << 20;
  // The lenient form turns the bad byte 0xff into U+FFFD and accepts an undeclared key. The name
  // is then 'a' (1 byte) plus 3 replacement bytes plus big 'b's.
  ASSERT_EQ(json::decodeLenient("{\"name\":\"a\xff" + std::string(big, 'b') + "\",\"unknown\":1}", rec), "");
  EXPECT_EQ(name.substr(0, 4), "a\xef\xbf\xbd" "");
  EXPECT_EQ(name.size(), 4 + big);
  // Broken syntax is still refused.
  EXPECT_EQ(json::decodeLenient("{", rec), "invalid JSON body");
}

TEST(DecodeJSON, APeersDocumentIsOneValueAndNothingElse) {
  struct Case {
    std::string text;
    bool document;  // parseJSONDocument accepts it
    bool first;     // parseFirstJSONValue accepts it
  } cases[] = {
      {R"({"a":[1,"\ud800"]})", true, true},
      {" [] \n", true, true},
      {"null", true, true},
      {R"({"a":1} {"b":2})", false, true},
      {R"({"a":1}garbage)", false, true},
      {R"({"a":)", false, false},
      {"", false, false},
      {std::string(10000, '[') + std::string(10000, ']'), true, true},
      {std::string(10001, '[') + std::string(10001, ']'), false, false},
  };
  // parseJSONDocument allows only white space around its single value. parseFirstJSONValue takes
  // the leading value and ignores what follows. Both refuse 10001 nesting levels and a cut-off
  // value.
  for (const Case& c : cases) {
    EXPECT_EQ(parseJSONDocument(c.text).has_value(), c.document) << c.text.substr(0, 40);
    EXPECT_EQ(parseFirstJSONValue(c.text).has_value(), c.first) << c.text.substr(0, 40);
  }
  // A lone surrogate escape comes back as U+FFFD in the parsed document.
  EXPECT_EQ(parseJSONDocument(R"({"a":[1,"\ud800"]})")->dump(), "{\"a\":[1,\"\xEF\xBF\xBD\"]}");
}

}  // namespace
}  // namespace quorvel::json
