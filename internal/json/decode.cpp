#include "internal/json/decode.h"

#include <boost/algorithm/string/predicate.hpp>
#include <limits>
#include <locale>

#include "internal/text/utf8.h"

namespace quorvel::json {

namespace {

using Json = nlohmann::ordered_json;

// Copies a JSON integer into Int only when it fits, and otherwise leaves out untouched. For
// example, 3000000000 into int takes the unsigned branch, exceeds 2147483647 and returns false.
// Floats such as 1.0 fail because is_number_integer is false for them.
template <class Int>
bool toInt(const Json& v, Int& out) {
  // Unsigned values are kept out of this branch because get<int64_t> would wrap one above
  // INT64_MAX into a negative number.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto n = v.get<std::int64_t>();
    if (n < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
      return false;
    out = static_cast<Int>(n);
    return true;
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(n);
    return true;
  }
  return false;
}

// Each scalar overload demands the matching JSON type, so a string "5" never fills an int and 0
// never fills a bool.
bool scalar(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool scalar(const Json& v, std::int64_t& out) { return toInt(v, out); }
bool scalar(const Json& v, int& out) { return toInt(v, out); }
// Integer JSON numbers are accepted here too and converted to double.
bool scalar(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
bool scalar(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// A plain field ignores null; an optional one is reset by it.
template <class T>
JsonRecord::Setter plain(T* target) {
  // A null leaves the target as it was, so a default set before decoding survives an explicit
  // null.
  return [target](const Json& v) { return v.is_null() || scalar(v, *target); };
}
template <class T>
JsonRecord::Setter optional(std::optional<T>* target) {
  return [target](const Json& v) {
    if (v.is_null()) {
      target->reset();
      return true;
    }
    // The value is decoded into a temporary so that a type mismatch leaves the optional unchanged.
    T value{};
    if (!scalar(v, value)) return false;
    *target = std::move(value);
    return true;
  };
}

// Replaces every byte that starts no valid UTF-8 sequence with U+FFFD.
std::string sanitizeUTF8(std::string_view s) {
  // Emits one U+FFFD for each step decodeRune reports invalid, advancing by the size it reports,
  // and copies valid sequences byte for byte.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, size, valid] = text::decodeRune(s, i);
    if (!valid) {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

// The clients' decoder gives up beyond this nesting; holding to the same
// bound also keeps every later recursive walk of a decoded value (copies,
// the encoder) far from the end of a request thread's stack.
constexpr std::size_t kMaxNestingDepth = 10000;

// Builds the decoded value, refusing documents nested deeper than
// kMaxNestingDepth before they are ever built.
class DepthLimitedBuilder {
 public:
  // The false tells the DOM parser not to throw, so its errors surface through is_errored, which
  // errored() checks.
  explicit DepthLimitedBuilder(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  // The depth is raised before the check. Returning false makes sax_parse stop, so 10000 nested
  // containers pass and the 10001st is refused; the counter is never decremented after a refusal
  // because parsing has ended.
  bool start_object(std::size_t n) { return ++depth_ <= kMaxNestingDepth && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxNestingDepth && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // Records the failure and stops the parse, so sax_parse returns false.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    errored_ = true;
    return false;
  }
  bool errored() const { return errored_ || dom_.is_errored(); }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool errored_ = false;
};

// Returns the value of the four hex digits at at, or -1 when fewer than four bytes remain or any
// byte is not a hex digit; for example, "d83d" gives 55357.
int hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Clients escape text as UTF-16, and some send half of a surrogate pair.
// This API reads such a half as U+FFFD, as the decoders its clients are
// built with do, where the parser here would refuse the whole body.
// Rewriting every unpaired surrogate escape inside a string to \ufffd (the
// same length) first keeps that reading.
void replaceLoneSurrogates(std::string& s) {
  // Escapes are looked for only inside string literals, which is the only place a valid body can
  // hold them.
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    // A backslash as the last byte is left for the parser to refuse.
    if (c != '\\' || i + 1 >= s.size()) continue;
    if (s[i + 1] != 'u') {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    const int unit = hex4(s, i + 2);
    // A high surrogate is kept only when a low-surrogate escape follows it at once. In that case i
    // += 11 lands on the low escape's last digit, and the loop's ++i moves past it.
    if (unit >= 0xD800 && unit < 0xDC00) {
      // i + 7 < size guarantees that both marker bytes exist; hex4 itself bounds-checks the four
      // digits after them.
      const bool paired = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u';
      const int low = paired ? hex4(s, i + 8) : -1;
      if (low >= 0xDC00 && low < 0xE000) {
        i += 11;
        continue;
      }
      s.replace(i + 2, 4, "fffd");
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      s.replace(i + 2, 4, "fffd");
    }
    // Moves past the 'u' and four digits. When hex4 failed, only the backslash is passed, and the
    // parser later refuses the malformed escape.
    if (unit >= 0) i += 5;
  }
}

// strict: the value must be all of the text (white space around it aside);
// otherwise the parse stops after one value and whatever follows is never
// read.
// Whether a NUL character is anywhere in the value's strings or keys.
bool holdsNUL(const nlohmann::ordered_json& v) {
  // A recursive walk, kept shallow by the nesting bound applied when the value was parsed.
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      if (key.find('\0') != std::string::npos || holdsNUL(item)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      if (holdsNUL(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::string nulRefusal(const nlohmann::ordered_json& document) {
  // No text the server keeps can hold a NUL (PostgreSQL refuses it, C
  // strings end at it): a value with one is the client's fault, told by
  // the key it came under.
  if (!document.is_object()) return holdsNUL(document) ? "body must not contain NUL characters" : "";
  for (const auto& [key, item] : document.items()) {
    if (key.find('\0') == std::string::npos && holdsNUL(item)) return key + " must not contain NUL characters";
  }
  return "";
}

namespace {

std::optional<nlohmann::ordered_json> parseValue(std::string_view text, bool strict) {
  std::string rewritten;
  if (text.find("\\u") != std::string_view::npos) {
    rewritten.assign(text);
    replaceLoneSurrogates(rewritten);
    text = rewritten;
  }
  Json value;
  DepthLimitedBuilder builder(value);
  try {
    // The strict flag decides whether text after the first value is an error or simply never read.
    // Anything the library throws is turned into a parse failure.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict) ||
        builder.errored())
      return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<nlohmann::ordered_json> parseFirstJSONValue(std::string_view text) { return parseValue(text, false); }

std::optional<nlohmann::ordered_json> parseJSONDocument(std::string_view text) { return parseValue(text, true); }

// Fields keep their registration order, and a duplicate key is stored again, but find returns the
// first one.
JsonRecord& JsonRecord::add(std::string key, Setter set) {
  fields_.push_back(Field{std::move(key), std::move(set)});
  return *this;
}

// A custom setter receives the raw value, null included, and decides itself what null means.
JsonRecord& JsonRecord::custom(std::string key, Setter setter) { return add(std::move(key), std::move(setter)); }

JsonRecord& JsonRecord::field(std::string key, std::string* target) { return add(std::move(key), plain(target)); }
JsonRecord& JsonRecord::field(std::string key, int64_t* target) { return add(std::move(key), plain(target)); }
JsonRecord& JsonRecord::field(std::string key, int* target) { return add(std::move(key), plain(target)); }
JsonRecord& JsonRecord::field(std::string key, double* target) { return add(std::move(key), plain(target)); }
JsonRecord& JsonRecord::field(std::string key, bool* target) { return add(std::move(key), plain(target)); }
JsonRecord& JsonRecord::field(std::string key, std::optional<std::string>* target) {
  return add(std::move(key), optional(target));
}
JsonRecord& JsonRecord::field(std::string key, std::optional<int64_t>* target) {
  return add(std::move(key), optional(target));
}
JsonRecord& JsonRecord::field(std::string key, std::optional<int>* target) {
  return add(std::move(key), optional(target));
}
JsonRecord& JsonRecord::field(std::string key, std::optional<double>* target) {
  return add(std::move(key), optional(target));
}
JsonRecord& JsonRecord::field(std::string key, std::optional<bool>* target) {
  return add(std::move(key), optional(target));
}

// Stores any value as is, null included, and never fails.
JsonRecord& JsonRecord::field(std::string key, Json* target) {
  return add(std::move(key), [target](const Json& v) {
    *target = v;
    return true;
  });
}

// Null items become "" quietly, while any other non-string item also becomes "" but fails the
// field. For example, ["a",null,3] yields {"a","",""} and false. The target is replaced even on
// failure.
JsonRecord& JsonRecord::field(std::string key, std::vector<std::string>* target) {
  return add(std::move(key), [target](const Json& v) {
    if (v.is_null()) {
      target->clear();
      return true;
    }
    if (!v.is_array()) return false;
    std::vector<std::string> out;
    bool ok = true;
    for (const auto& item : v) {
      if (item.is_string()) {
        out.push_back(item.get<std::string>());
      } else {
        ok = ok && item.is_null();
        out.emplace_back();
      }
    }
    *target = std::move(out);
    return ok;
  });
}

// Null items become 0 quietly; floats, out-of-range numbers and non-numbers also become 0 but fail
// the field.
JsonRecord& JsonRecord::field(std::string key, std::vector<int64_t>* target) {
  return add(std::move(key), [target](const Json& v) {
    if (v.is_null()) {
      target->clear();
      return true;
    }
    if (!v.is_array()) return false;
    std::vector<int64_t> out;
    bool ok = true;
    for (const auto& item : v) {
      int64_t n = 0;
      if (!item.is_null() && !toInt(item, n)) ok = false;
      out.push_back(n);
    }
    *target = std::move(out);
    return ok;
  });
}

// Unlike the vector fields, entries are merged into the existing map rather than replacing it;
// only a null clears the map.
JsonRecord& JsonRecord::field(std::string key, std::map<std::string, std::string>* target) {
  return add(std::move(key), [target](const Json& v) {
    if (v.is_null()) {
      target->clear();
      return true;
    }
    if (!v.is_object()) return false;
    bool ok = true;
    for (const auto& [k, item] : v.items()) {
      if (item.is_string()) {
        (*target)[k] = item.get<std::string>();
      } else {
        ok = ok && item.is_null();
        (*target)[k] = "";
      }
    }
    return ok;
  });
}

// A null leaves the nested record untouched; an object marks keys as seen in the nested record,
// not in this one.
JsonRecord& JsonRecord::field(std::string key, JsonRecord* nested) {
  return add(std::move(key), [nested](const Json& v) { return v.is_null() || (v.is_object() && nested->assign(v)); });
}

// The exact match is tried first so a case-insensitive match never shadows it; with fields "id"
// and "ID", the key "ID" picks the second. The classic locale keeps the comparison independent of
// the process locale.
const JsonRecord::Field* JsonRecord::find(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  for (const auto& f : fields_)
    if (boost::algorithm::iequals(f.key, key, std::locale::classic())) return &f;
  return nullptr;
}

// Keys are recorded under their registered spelling, so has("userId") is true after a client sent
// "userid".
bool JsonRecord::has(std::string_view key) const {
  for (const auto& k : seen_)
    if (k == key) return true;
  return false;
}

// The walk goes on after a failure so that every known field is still set, and any unknown key or
// failed setter makes the result false. A null document sets nothing and succeeds.
bool JsonRecord::assign(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  bool ok = true;
  for (const auto& [key, item] : value.items()) {
    const Field* f = find(key);
    if (f == nullptr) {
      if (!allowUnknown_) ok = false;
      continue;
    }
    if (!has(f->key)) seen_.push_back(f->key);
    if (!f->set(item)) ok = false;
  }
  return ok;
}

// NUL refusal runs only after assign has succeeded, so the target may already hold the values when
// a NUL error is returned.
std::string decode(std::string_view text, JsonRecord& target) {
  if (!text::validUTF8(text)) return kErrBodyNotUTF8;
  auto value = parseFirstJSONValue(text);
  if (!value || !target.assign(*value)) return kErrInvalidJSON;
  return target.nulAllowed() ? "" : nulRefusal(*value);
}

// Top-level keys overwrite those already in target, and a non-object target is first replaced by
// an empty object. A null body leaves target unchanged.
std::string decode(std::string_view text, nlohmann::ordered_json& target) {
  if (!text::validUTF8(text)) return kErrBodyNotUTF8;
  auto value = parseFirstJSONValue(text);
  if (!value) return kErrInvalidJSON;
  if (value->is_null()) return "";
  if (!value->is_object()) return kErrInvalidJSON;
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, item] : value->items()) target[key] = item;
  return nulRefusal(*value);
}

// Entries are written as they are read, so target is already modified when a non-string, non-null
// member turns the result into kErrInvalidJSON.
std::string decode(std::string_view text, std::map<std::string, std::string>& target) {
  if (!text::validUTF8(text)) return kErrBodyNotUTF8;
  auto value = parseFirstJSONValue(text);
  if (!value) return kErrInvalidJSON;
  bool ok = true;
  if (!value->is_null()) {
    if (!value->is_object()) return kErrInvalidJSON;
    for (const auto& [key, item] : value->items()) {
      if (item.is_string()) {
        target[key] = item.get<std::string>();
      } else {
        ok = ok && item.is_null();
        target[key] = "";
      }
    }
  }
  return ok ? nulRefusal(*value) : kErrInvalidJSON;
}

// allowUnknown is set on the caller's record itself and stays set after this call. Invalid UTF-8
// is repaired to U+FFFD instead of being refused.
std::string decodeLenient(std::string_view text, JsonRecord& target) {
  target.allowUnknown();
  auto value = text::validUTF8(text) ? parseFirstJSONValue(text) : parseFirstJSONValue(sanitizeUTF8(text));
  if (!value || !target.assign(*value)) return kErrInvalidJSON;
  return target.nulAllowed() ? "" : nulRefusal(*value);
}

}  // namespace quorvel::json
