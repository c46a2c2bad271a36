#pragma once
// Arbitrary bytes as a request body through json::decode, into a record with
// a field of every kind (nested records and lists of records included), into
// a free-form tree and into a map, and through the lenient reading. Shared
// by the libFuzzer target and the test that replays its corpus: any input
// must end without a crash, a hang or an escaped exception, and a tree the
// strict reading took must come back the same through the encoder and the
// strict reading again (else abort).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/decode.h"
#include "internal/json/json.h"

namespace quorvel::json {

inline void fuzzDecode(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  struct Port {
    std::string name;
    std::optional<std::int64_t> number;
  };
  std::string s;
  std::int64_t i64 = 0;
  int i32 = 0;
  double d = 0;
  bool b = false;
  std::optional<std::string> os;
  std::optional<std::int64_t> oi64;
  std::optional<int> oi32;
  std::optional<double> od;
  std::optional<bool> ob;
  JsonRecord::Json raw;
  std::vector<std::string> strings;
  std::vector<std::int64_t> numbers;
  std::map<std::string, std::string> labels;
  std::string nestedName;
  std::vector<Port> ports;
  auto bind = [&](JsonRecord& rec, JsonRecord& nested) {
    nested.field("name", &nestedName);
    rec.field("s", &s).field("i64", &i64).field("i32", &i32).field("d", &d).field("b", &b);
    rec.field("os", &os).field("oi64", &oi64).field("oi32", &oi32).field("od", &od).field("ob", &ob);
    rec.field("raw", &raw).field("strings", &strings).field("numbers", &numbers).field("labels", &labels);
    rec.field("nested", &nested);
    rec.custom("ports", listOf<Port>(&ports, [](Port& p, JsonRecord& r) {
                 r.field("name", &p.name).field("n", &p.number);
               }));
  };

  for (bool lenient : {false, true}) {
    JsonRecord rec, nested;
    bind(rec, nested);
    (void)(lenient ? decodeLenient(text, rec) : decode(text, rec));
  }
  {
    JsonRecord rec, nested;
    bind(rec, nested);
    rec.allowUnknown().allowNul();
    (void)decode(text, rec);
  }
  nlohmann::ordered_json tree;
  if (decode(text, tree).empty()) {
    const std::string encoded = encodeJSON(tree);  // empty for NaN and infinity
    nlohmann::ordered_json again;
    if (!encoded.empty() && (!decode(encoded, again).empty() || again != tree)) std::abort();
  }
  std::map<std::string, std::string> map;
  (void)decode(text, map);
}

}  // namespace quorvel::json
