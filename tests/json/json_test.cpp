// The encoder of answers, the byte-string, time and embedded-document forms,
// and the hand-assembly quoting.
#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::json {
namespace {

std::string body(const Json& v) { return encodeJSON(v); }

TEST(EncodeJSON, StringEscapes) {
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
  // The same inside long plain text: each escape lands in every place of
  // a sixteen-byte step and across the steps' boundaries.
  for (const auto& c : cases) {
    const std::string inner = c.want.substr(1, c.want.size() - 2);
    for (std::size_t before = 0; before <= 33; ++before) {
      for (std::size_t after : {0, 5, 16, 31}) {
        const std::string a(before, 'x'), b(after, 'y');
        EXPECT_EQ(body(a + c.in + b), "\"" + a + inner + b + "\"\n") << c.in << " after " << before;
      }
    }
  }
  // Keys are escaped like values.
  EXPECT_EQ(body(Json{{"<k>", 1}}), "{\"\\u003ck\\u003e\":1}\n");
}

TEST(EncodeJSON, Numbers) {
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

TEST(EncodeJSON, UnencodableValueGivesNoText) {
  EXPECT_EQ(body(Json{{"ratio", std::nan("")}}), "");
  EXPECT_EQ(body(Json::array({std::numeric_limits<double>::infinity()})), "");
}

TEST(EncodeJSON, RecordsKeepTheirOrderAndMapsAreSorted) {
  Json record = Json::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  record["mid"] = Json{{"y", 1}, {"x", 2}};
  EXPECT_EQ(body(record), "{\"zeta\":1,\"alpha\":2,\"mid\":{\"y\":1,\"x\":2}}\n");

  nlohmann::json map = {{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
  EXPECT_EQ(body(map), "{\"alpha\":2,\"mid\":3,\"zeta\":1}\n");
}

TEST(EncodeJSON, BytesTimesAndRawDocuments) {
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

TEST(Base64Text, TheVectorsOfRFC4648) {
  struct Case {
    std::string in, padded, raw;
  };
  const std::vector<Case> cases = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {std::string("\xfb\xff", 2), "+/8=", "+/8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Text(c.in), c.padded) << c.in;
    EXPECT_EQ(base64Text(c.in, false), c.raw) << c.in;
  }
}

// The string literal hand-assembled documents (the branding answer) are built
// from: it must always parse as JSON and give back the text (invalid UTF-8
// aside).
TEST(JsonQuote, EscapesAsJSONRequires) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"Acme Cloud", R"("Acme Cloud")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\brand", R"("C:\\brand")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\u0009here")"},
      {"cr\r", R"("cr\u000d")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},  // DEL is not a control character to JSON
      {"<b>&", R"("<b>&")"},           // no HTML escaping here
      {"Größe ☁ 𝄞", "\"Größe ☁ 𝄞\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 as itself
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82" "A", "\"\xef\xbf\xbd\xef\xbf\xbd" "A\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    const std::string got = jsonQuote(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(got)) << got;
    if (c.want.find("\xef\xbf\xbd") == std::string::npos) {
      EXPECT_EQ(parsed.get<std::string>(), c.in);
    }
  }
}

}  // namespace
}  // namespace quorvel::json
