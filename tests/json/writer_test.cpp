// The streaming writer against the tree encoder: for the same value, written
// call by call, it must give encodeJSON's bytes exactly, since the answers it
// writes replace ones built as trees.
#include "internal/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::json {
namespace {

// The tree written through the writer's calls, as an answer written from
// rows would make them.
void writeTree(Writer& w, const Json& v) {
  // This switch mirrors each tree node with one writer call. Containers recurse, so nesting depth
  // is limited only by the stack.
  switch (v.type()) {
    case Json::value_t::null:
    // A discarded value is written as null, like null itself.
    case Json::value_t::discarded:
      w.null();
      return;
    case Json::value_t::boolean:
      w.boolean(v.get<bool>());
      return;
    case Json::value_t::number_integer:
      w.number(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      w.number(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      w.number(v.get<double>());
      return;
    case Json::value_t::string:
      w.string(v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      const std::string_view bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
      // A binary with a subtype is passed to rawJSON as embedded document text; one without a
      // subtype is written as base64.
      if (bin.has_subtype()) {
        w.rawJSON(bytes);
      } else {
        w.base64(bytes);
      }
      return;
    }
    case Json::value_t::array:
      w.beginArray();
      for (const Json& item : v) writeTree(w, item);
      w.endArray();
      return;
    case Json::value_t::object:
      w.beginObject();
      for (const auto& [key, item] : v.items()) {
        w.key(key);
        writeTree(w, item);
      }
      w.endObject();
      return;
  }
}

// Members are added one at a time in the listed order; a repeated key would overwrite the earlier
// value in place.
Json record(std::initializer_list<std::pair<std::string, Json>> members) {
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

TEST(JSONWriter, WritesTheEncodersBytes) {
  struct Case {
    std::string name;
    Json value;
  };
  const std::vector<Case> cases = {
      {"control characters",
       std::string("\x00\x01\x07\b\t\n\x0b\f\r\x1b\x1f", 11)},
      {"quotes and backslash", "say \"hi\" \\ C:\\path\\"},
      {"HTML characters", "<script>a && b</script>"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9"},
      {"non-ASCII", "Gr\xc3\xb6\xc3\x9f" "e \xe2\x98\x81 \xf0\x9d\x84\x9e \xe6\x97\xa5\xe6\x9c\xac \x7f"},
      {"invalid UTF-8",
       "\xff" "a\xc0\xaf" "b\xed\xa0\x80" "c\xf4\x90\x80\x80" "d\xe2\x82"},
      {"a real U+FFFD", "\xef\xbf\xbd"},
      {"long plain text", std::string(5000, 'x') + "<" + std::string(100, 'y')},
      {"empty string", ""},
      {"null", nullptr},
      {"booleans", Json::array({true, false})},
      {"empty containers", record({{"list", Json::array()}, {"map", Json::object()}, {"nested", Json::array({Json::array(), Json::object()})}})},
      {"integer limits",
       Json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    std::numeric_limits<std::uint64_t>::max(), 0, -1})},
      {"float forms",
       Json::array({0.0, -0.0, 3.0, 1.5, 0.1, -2.25, 123456789.125, 1e20, 1e21, 1.5e300, 1e-6, 1e-7, -1e-7, 2.5e-10,
                    5e-324, std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()})},
      {"keys in written order, escaped",
       record({{"zeta", 1}, {"<alpha>", 2}, {"caf\xc3\xa9\xff", 3}, {"", 4}})},
      {"a map's sorted keys", Json(nlohmann::json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}})},
      {"embedded documents",
       record({{"doc", rawJSON(" {\n \"cpu\" : [1, 2.50 ,1e3], \"h\":\"<b>&\xe2\x80\xa8\", \"q\":\"\\\"<\\\\\" } ")},
               {"scalar", rawJSON(" true ")},
               {"broken", rawJSON("{not json")},
               {"empty", rawJSON("")},
               // Past a double's range: not JSON to the validator, so null.
               {"huge number", rawJSON("[1e400]")}})},
      {"byte strings", Json::array({jsonBytes(std::string("\x00\xff", 2)), Json::binary({1, 2, 3}), Json::binary({}),
                                    Json::binary({0xfb, 0xff}), Json::binary({'{', '"', 'r', '"', ':', '1', '}'})})},
      {"records in a list",
       Json::array({record({{"id", "a"}, {"n", 1}, {"tags", Json::array({"x", "<y>"})}}),
                    record({{"id", "b"}, {"n", nullptr}, {"tags", Json::array()}})})},
  };
  // Every case goes through two writer paths, the call-by-call one and value(), and both must
  // equal encodeJSON's output. The encoder adds a trailing newline that the writer does not, hence
  // the appended "\n".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = encodeJSON(c.value);
    // An empty encoding means the value cannot be encoded, so such a case would prove nothing.
    ASSERT_FALSE(want.empty());
    std::string called, whole;
    Writer byCalls(called), byValue(whole);
    writeTree(byCalls, c.value);
    byValue.value(c.value);
    EXPECT_EQ(called + "\n", want);
    EXPECT_EQ(whole + "\n", want);
  }
}

// The forms that skip the escape scan are for texts that need none: for
// those they write the escaping form's bytes, and plainText tells the rest.
TEST(JSONWriter, PlainTextIsWrittenAsTheEscapingFormWould) {
  // For each text that plainText accepts, plainString used as both key and value must give
  // appendString's exact bytes.
  for (const std::string_view text : {"2026-12-16T09:10:09.073142885Z", "last_seen_at", "a b-c.d:e/f", ""}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(plainText(text));
    std::string plain, escaped;
    Writer(plain).beginObject().key(text).plainString(text).endObject();
    std::string viaString;
    appendString(viaString, text);
    escaped = "{" + viaString + ":" + viaString + "}";
    EXPECT_EQ(plain, escaped);
  }
  // A list of string_view keeps the explicit two-byte "a\0" whole. The list holds the characters
  // that get escaped (<, >, &), a quote, a backslash, non-ASCII text and a NUL; plainText must
  // reject each one.
  for (const std::string_view text : std::initializer_list<std::string_view>{"<", ">", "&", "\"", "\\", "caf\xc3\xa9", std::string_view("a\0", 2)}) {
    EXPECT_FALSE(plainText(text)) << text;
  }
}

TEST(JSONWriter, JoinedStringIsEscapedAsAWhole) {
  // A sequence split between parts is still one character.
  std::string joined, whole;
  // "caf\xc3" ends on a lead byte and "\xa9 <" starts with its continuation. Escaped part by part,
  // each half would become U+FFFD, but the joined text keeps é, as the whole string does.
  Writer(joined).string({"caf\xc3", "\xa9 <", "", ">"});
  Writer(whole).string("caf\xc3\xa9 <>");
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(joined, "\"caf\xc3\xa9 \\u003c\\u003e\"");
}

// A throwing call must leave the output unchanged, so the writer can go on afterwards.
TEST(JSONWriter, UnencodableNumberLeavesTheTextAsItWas) {
  std::string out;
  Writer w(out);
  w.beginArray().number(1);
  EXPECT_THROW(w.number(std::nan("")), std::invalid_argument);
  EXPECT_THROW(w.number(-std::numeric_limits<double>::infinity()), std::invalid_argument);
  // value() checks the whole array first, so not even "[1" or a comma from it reaches the output.
  EXPECT_THROW(w.value(Json::array({1, std::nan("")})), std::invalid_argument);
  EXPECT_EQ(out, "[1");
  // The failed calls left no comma state behind: writing 2 gives "[1,2]".
  w.number(2).endArray();
  EXPECT_EQ(out, "[1,2]");
}

}  // namespace
}  // namespace quorvel::json
