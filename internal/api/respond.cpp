#include "internal/api/respond.h"

#include <boost/algorithm/string/predicate.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/crypto/base64.h"
#include "internal/log/logger.h"
#include "internal/text/utf8.h"

namespace quorvel::api {

namespace {

using Json = nlohmann::ordered_json;

// Binary values with this subtype hold JSON text that the encoder splices in
// (compacted); binary values without a subtype are byte strings.
constexpr std::uint64_t kRawJSONSubtype = 0x52;

template <class Kind>
bool isKind(const std::exception& e) {
  if (dynamic_cast<const Kind*>(&e) != nullptr) return true;
  std::exception_ptr inner;
  if (const auto* w = dynamic_cast<const WrappedError*>(&e)) {
    inner = w->cause();
  } else if (const auto* n = dynamic_cast<const std::nested_exception*>(&e)) {
    inner = n->nested_ptr();
  }
  if (!inner) return false;
  try {
    std::rethrow_exception(inner);
  } catch (const std::exception& cause) {
    return isKind<Kind>(cause);
  } catch (...) {
    return false;
  }
}

void appendString(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, size, valid] = text::decodeRune(s, i);
    if (!valid) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
}

// Shortest round-trip digits; plain notation for magnitudes in [1e-6, 1e21),
// exponent notation with at least two exponent digits otherwise, except that
// a negative one-digit exponent loses its leading zero (1e-7, 1e+21).
bool appendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp) {
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
  return true;
}

// Drops insignificant white space; inside strings escapes what the encoder
// escapes in its own strings. The text has been validated already.
void appendCompact(std::string& out, std::string_view src) {
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        escaped = false;
        continue;
      }
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < src.size() &&
          static_cast<unsigned char>(src[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
        out += static_cast<unsigned char>(src[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        escaped = false;
        continue;
      }
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
}

bool appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float:
      return appendFloat(out, v.get<double>());
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      std::string_view bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
      if (bin.has_subtype() && bin.subtype() == kRawJSONSubtype) {
        appendCompact(out, bytes);
      } else {
        out.push_back('"');
        out += crypto::base64Encode(bytes);
        out.push_back('"');
      }
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        if (!appendValue(out, item)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

bool bodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

template <class Int>
bool toInt(const Json& v, Int& out) {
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

bool scalar(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool scalar(const Json& v, std::int64_t& out) { return toInt(v, out); }
bool scalar(const Json& v, int& out) { return toInt(v, out); }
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
  return [target](const Json& v) { return v.is_null() || scalar(v, *target); };
}
template <class T>
JsonRecord::Setter optional(std::optional<T>* target) {
  return [target](const Json& v) {
    if (v.is_null()) {
      target->reset();
      return true;
    }
    T value{};
    if (!scalar(v, value)) return false;
    *target = std::move(value);
    return true;
  };
}

// Replaces every byte that starts no valid UTF-8 sequence with U+FFFD.
std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, size, valid] = text::decodeRune(s, i);
    if (!valid) {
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
  explicit DepthLimitedBuilder(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(Json::string_t& k) { return dom_.key(k); }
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
    if (c != '\\' || i + 1 >= s.size()) continue;
    if (s[i + 1] != 'u') {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    const int unit = hex4(s, i + 2);
    if (unit >= 0xD800 && unit < 0xDC00) {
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
    if (unit >= 0) i += 5;
  }
}

std::string checkedBody(const http::Request& r) {
  if (r.body.size() > kMaxJSONBody) return kErrBodyTooLarge;
  if (!text::validUTF8(r.body)) return kErrBodyNotUTF8;
  return "";
}

}  // namespace

// ---- errors ----

WrappedError wrapError(const std::string& prefix, const std::exception& cause) {
  // Keep the cause's own type reachable: when it is the exception being
  // handled, hold that one; otherwise rebuild the kind that has a status.
  std::exception_ptr current = std::current_exception();
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& inFlight) {
      if (&inFlight == &cause) return WrappedError(prefix + cause.what(), current);
    } catch (...) {
    }
  }
  if (isUnauthorized(cause)) return WrappedError(prefix + cause.what(), std::make_exception_ptr(ErrUnauthorized(cause.what())));
  if (isForbidden(cause)) return WrappedError(prefix + cause.what(), std::make_exception_ptr(ErrForbidden(cause.what())));
  if (isNotFound(cause)) return WrappedError(prefix + cause.what(), std::make_exception_ptr(notFoundError(cause.what())));
  return WrappedError(prefix + cause.what(), nullptr);
}

WrappedError wrapError(const std::string& prefix, std::exception_ptr cause) {
  std::string text = "unknown error";
  if (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
  }
  return WrappedError(prefix + text, cause);
}

bool isUnauthorized(const std::exception& e) { return isKind<ErrUnauthorized>(e); }
bool isForbidden(const std::exception& e) { return isKind<ErrForbidden>(e); }
bool isNotFound(const std::exception& e) { return isKind<notFoundError>(e); }

// ---- answers ----

std::string encodeJSON(const nlohmann::ordered_json& value) {
  std::string out;
  if (!appendValue(out, value)) return "";
  out.push_back('\n');
  return out;
}

void writeJSON(http::Response& w, int status, const nlohmann::ordered_json& value) {
  w.headers.set("Content-Type", kContentTypeJSON);
  w.status = status;
  w.body = bodyAllowed(status) ? encodeJSON(value) : std::string();
}

void writeJSON(http::Response& w, int status) {
  w.headers.set("Content-Type", kContentTypeJSON);
  w.status = status;
  w.body.clear();
}

void writeErr(http::Response& w, int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  writeJSON(w, status, body);
}

void writeErrStatus(http::Response& w, const std::exception& e) {
  if (isUnauthorized(e)) return writeErr(w, 401, "unauthorized");
  if (isForbidden(e)) return writeErr(w, 403, "forbidden");
  if (isNotFound(e)) return writeErr(w, 404, "not found");
  writeErrStatus(w, std::string_view(e.what()));
}

void writeErrStatus(http::Response& w, std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return writeErrStatus(w, err);
  } catch (...) {
  }
  writeErrStatus(w, std::string_view("unknown error"));
}

void writeErrStatus(http::Response& w, std::string_view errText) {
  log::defaultLog(log::Level::Error, "request failed", {{"err", std::string(errText)}});
  writeErr(w, 500, "internal error");
}

// ---- encoding helpers ----

nlohmann::ordered_json jsonBytes(std::string_view raw) { return crypto::base64Encode(raw); }

nlohmann::ordered_json jsonBytesOrNull(std::string_view raw) {
  if (raw.empty()) return nullptr;
  return jsonBytes(raw);
}

nlohmann::ordered_json jsonTime(std::chrono::system_clock::time_point tp) { return log::formatTimeUTC(tp); }

nlohmann::ordered_json rawJSON(std::string_view text) {
  if (!Json::accept(text)) return nullptr;
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJSONSubtype);
}

// ---- request bodies ----

std::optional<nlohmann::ordered_json> parseFirstJSONValue(std::string_view text) {
  std::string rewritten;
  if (text.find("\\u") != std::string_view::npos) {
    rewritten.assign(text);
    replaceLoneSurrogates(rewritten);
    text = rewritten;
  }
  Json value;
  DepthLimitedBuilder builder(value);
  try {
    // Not strict: the parse stops after one value and whatever follows is
    // never read.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, false) ||
        builder.errored())
      return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return value;
}

JsonRecord& JsonRecord::add(std::string key, Setter set) {
  fields_.push_back(Field{std::move(key), std::move(set)});
  return *this;
}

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

JsonRecord& JsonRecord::field(std::string key, Json* target) {
  return add(std::move(key), [target](const Json& v) {
    *target = v;
    return true;
  });
}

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

JsonRecord& JsonRecord::field(std::string key, JsonRecord* nested) {
  return add(std::move(key), [nested](const Json& v) { return v.is_null() || (v.is_object() && nested->assign(v)); });
}

const JsonRecord::Field* JsonRecord::find(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  for (const auto& f : fields_)
    if (boost::algorithm::iequals(f.key, key, std::locale::classic())) return &f;
  return nullptr;
}

bool JsonRecord::has(std::string_view key) const {
  for (const auto& k : seen_)
    if (k == key) return true;
  return false;
}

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

std::string decodeJSON(http::Request& r, JsonRecord& target) {
  if (auto err = checkedBody(r); !err.empty()) return err;
  auto value = parseFirstJSONValue(r.body);
  if (!value || !target.assign(*value)) return kErrInvalidJSON;
  return "";
}

std::string decodeJSON(http::Request& r, nlohmann::ordered_json& target) {
  if (auto err = checkedBody(r); !err.empty()) return err;
  auto value = parseFirstJSONValue(r.body);
  if (!value) return kErrInvalidJSON;
  if (value->is_null()) return "";
  if (!value->is_object()) return kErrInvalidJSON;
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, item] : value->items()) target[key] = item;
  return "";
}

std::string decodeJSON(http::Request& r, std::map<std::string, std::string>& target) {
  if (auto err = checkedBody(r); !err.empty()) return err;
  auto value = parseFirstJSONValue(r.body);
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
  return ok ? "" : kErrInvalidJSON;
}

std::string decodeJSONUnlimited(http::Request& r, JsonRecord& target) {
  target.allowUnknown();
  auto value = parseFirstJSONValue(text::validUTF8(r.body) ? r.body : sanitizeUTF8(r.body));
  if (!value || !target.assign(*value)) return kErrInvalidJSON;
  return "";
}

}  // namespace quorvel::api
