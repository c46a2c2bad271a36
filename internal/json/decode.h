#pragma once
// Reading JSON documents into records: the rules every request body of the
// API is read by, apart from how the body arrives (internal/api/respond.h
// reads it from the request and adds the size limit).
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

inline constexpr const char* kErrInvalidJSON = "invalid JSON body";
inline constexpr const char* kErrBodyNotUTF8 = "request body must be valid UTF-8 JSON";

// The target record of a document: each field names its JSON key and where
// the value goes. Keys match exactly, or failing that without regard to
// letter case; a key the record does not declare is an error.
//
// Type rules: a string field takes a JSON string, an integer field an integer
// literal within range (1.0 and 1e2 are not integers), a double any number, a
// bool true or false; anything else is an error. A JSON null leaves a plain
// field unchanged, sets an optional to nullopt, clears a list or map, and
// stores null in a raw field. Fields are filled in document order; a type
// error does not stop the others from being filled.
//
//   std::string name; std::optional<int64_t> replicas;
//   JsonRecord rec;
//   rec.field("name", &name).field("replicas", &replicas);
//   if (auto err = decode(text, rec); !err.empty()) ...  // err: the message for a 400
class JsonRecord {
 public:
  using Json = nlohmann::ordered_json;
  // Custom field: returns false when the value has the wrong type. Called for
  // null values too (a plain field would ignore them).
  using Setter = std::function<bool(const Json& value)>;

  JsonRecord& field(std::string key, std::string* target);
  JsonRecord& field(std::string key, int64_t* target);
  JsonRecord& field(std::string key, int* target);
  JsonRecord& field(std::string key, double* target);
  JsonRecord& field(std::string key, bool* target);
  JsonRecord& field(std::string key, std::optional<std::string>* target);
  JsonRecord& field(std::string key, std::optional<int64_t>* target);
  JsonRecord& field(std::string key, std::optional<int>* target);
  JsonRecord& field(std::string key, std::optional<double>* target);
  JsonRecord& field(std::string key, std::optional<bool>* target);
  // Raw value, kept as parsed (null included).
  JsonRecord& field(std::string key, Json* target);
  JsonRecord& field(std::string key, std::vector<std::string>* target);
  JsonRecord& field(std::string key, std::vector<int64_t>* target);
  JsonRecord& field(std::string key, std::map<std::string, std::string>* target);
  // A nested object; null leaves it unchanged.
  JsonRecord& field(std::string key, JsonRecord* nested);
  JsonRecord& custom(std::string key, Setter setter);

  // Whether the document held the key (null included), after decoding.
  bool has(std::string_view key) const;

  // Reject keys no field declares (the default) or skip them.
  JsonRecord& allowUnknown(bool allow = true) {
    allowUnknown_ = allow;
    return *this;
  }

  // Let NUL characters through: for a record whose handler cleans its text
  // itself (log lines) or stores none of it (a login's e-mail).
  JsonRecord& allowNul(bool allow = true) {
    allowNul_ = allow;
    return *this;
  }
  bool nulAllowed() const { return allowNul_; }

  // Fills the fields from a decoded object. Returns false on any failure
  // (not an object, a type error, an undeclared key); null is success.
  bool assign(const Json& value);

 private:
  struct Field {
    std::string key;
    Setter set;
  };
  JsonRecord& add(std::string key, Setter set);
  const Field* find(std::string_view key) const;

  std::vector<Field> fields_;
  std::vector<std::string> seen_;
  bool allowUnknown_ = false;
  bool allowNul_ = false;
};

// Decodes a list whose elements are records: makeRecord binds one record to
// a fresh element. For JsonRecord::custom:
//   rec.custom("env", listOf(&env, [](EnvVar& e, JsonRecord& r) { r.field("name", &e.name); }));
template <class T>
JsonRecord::Setter listOf(std::vector<T>* target, std::function<void(T&, JsonRecord&)> bind) {
  return [target, bind](const JsonRecord::Json& v) {
    if (v.is_null()) {
      target->clear();
      return true;
    }
    if (!v.is_array()) return false;
    std::vector<T> out;
    bool ok = true;
    for (const auto& item : v) {
      T element{};
      JsonRecord rec;
      bind(element, rec);
      if (!rec.assign(item)) ok = false;
      out.push_back(std::move(element));
    }
    *target = std::move(out);
    return ok;
  };
}

// Decodes text as one JSON value followed by anything; nullopt on a syntax
// error, empty text or nesting deeper than 10,000 levels. Unpaired surrogate
// escapes read as U+FFFD. The text is not checked for UTF-8.
std::optional<nlohmann::ordered_json> parseFirstJSONValue(std::string_view text);
// An outside peer's answer: exactly one JSON value, white space around it
// allowed, under the same rules and depth bound; nullopt otherwise.
std::optional<nlohmann::ordered_json> parseJSONDocument(std::string_view text);

// "<key> must not contain NUL characters" for the first top-level key whose
// value holds a NUL anywhere (a string, a nested key), "" when none.
std::string nulRefusal(const nlohmann::ordered_json& document);

// A whole request body into the target: valid UTF-8 (kErrBodyNotUTF8), then
// one JSON value whose trailing bytes are not examined (kErrInvalidJSON for
// empty text, a syntax error, a wrong type or an undeclared key), then no
// NUL in any value unless the record allows it (nulRefusal; the fields are
// filled all the same).
// Returns "" on success, else the message to answer with 400.
std::string decode(std::string_view text, JsonRecord& target);
// Into a free-form map (a JSON object; null leaves it unchanged). Keys are
// taken as sent.
std::string decode(std::string_view text, nlohmann::ordered_json& target);
std::string decode(std::string_view text, std::map<std::string, std::string>& target);

// The lenient reading a few peers get: invalid UTF-8 inside strings becomes
// U+FFFD, undeclared top-level keys are skipped (a nested record skips them
// only with its own allowUnknown). Returns "", kErrInvalidJSON or
// nulRefusal's text.
std::string decodeLenient(std::string_view text, JsonRecord& target);

}  // namespace quorvel::json
