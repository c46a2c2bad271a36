#pragma once
// The JSON answers and request bodies that every handler shares, and the
// errors that carry a status of their own.
//
// The encoder writes what the clients of this API (the consoles, node agents,
// gateways, remote control planes) were built against: compact JSON with
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// floats in their shortest round-trip form, keys in the order the value
// holds them. Records are built as nlohmann::ordered_json so their fields
// keep the declared order; a plain nlohmann::json object comes out with its
// keys sorted, as a map should.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/message.h"

namespace quorvel::api {

// ---- errors with a status of their own ----
//
// Handlers throw these (or return them to a caller that throws). A wrapped
// error keeps its kind: construct the same type with a longer text, or wrap
// any error with wrapError / std::throw_with_nested and writeErrStatus still
// finds the kind underneath.

// 401 "unauthorized".
class ErrUnauthorized : public std::runtime_error {
 public:
  ErrUnauthorized() : std::runtime_error("unauthorized") {}
  explicit ErrUnauthorized(const std::string& text) : std::runtime_error(text) {}
};

// 403 "forbidden".
class ErrForbidden : public std::runtime_error {
 public:
  ErrForbidden() : std::runtime_error("forbidden") {}
  explicit ErrForbidden(const std::string& text) : std::runtime_error(text) {}
};

// 404 "not found". All values are alike.
class notFoundError : public std::runtime_error {
 public:
  notFoundError() : std::runtime_error("not found") {}
  explicit notFoundError(const std::string& text) : std::runtime_error(text) {}
};

// An error that adds context to a cause and keeps the cause reachable.
class WrappedError : public std::runtime_error {
 public:
  WrappedError(const std::string& text, std::exception_ptr cause)
      : std::runtime_error(text), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// "prefix" + the cause's text, keeping the cause's kind.
WrappedError wrapError(const std::string& prefix, const std::exception& cause);
WrappedError wrapError(const std::string& prefix, std::exception_ptr cause);

// Whether the error is, or wraps (WrappedError or std::nested_exception), the kind.
bool isUnauthorized(const std::exception& e);
bool isForbidden(const std::exception& e);
bool isNotFound(const std::exception& e);

// ---- answers ----

inline constexpr const char* kContentTypeJSON = "application/json; charset=utf-8";

// Sets Content-Type, the status and the body: the value as compact JSON and a
// line feed. A value that cannot be encoded (NaN, infinity) leaves the body
// empty; the status has gone out already. With 204 pass no value: the body
// stays empty and only the content type is set.
void writeJSON(http::Response& w, int status, const nlohmann::ordered_json& value);
void writeJSON(http::Response& w, int status);

// writeJSON of {"error": message}.
void writeErr(http::Response& w, int status, std::string_view message);

// An error whose status the handler does not decide: unauthorized 401,
// forbidden 403, not found 404; anything else is logged as "request failed"
// (attribute err, on the process-wide default logger) and answered 500
// "internal error" without its own text.
void writeErrStatus(http::Response& w, const std::exception& e);
// For catch (...): the current exception (an unknown type counts as any other error).
void writeErrStatus(http::Response& w, std::exception_ptr e);
// For an error held as text only: always the 500 path.
void writeErrStatus(http::Response& w, std::string_view errText);

// ---- encoding helpers ----

// The encoder's text for a value, with the trailing line feed (empty when
// the value cannot be encoded).
std::string encodeJSON(const nlohmann::ordered_json& value);
// A byte string as the encoder writes one: standard base64 with padding.
nlohmann::ordered_json jsonBytes(std::string_view raw);
// The same, but null for an empty byte string (a nil slice).
nlohmann::ordered_json jsonBytesOrNull(std::string_view raw);
// A time as answers write it: RFC 3339 in UTC with up to nine fraction
// digits, trailing zeros dropped (log::formatTimeUTC).
nlohmann::ordered_json jsonTime(std::chrono::system_clock::time_point tp);
// An embedded JSON document written as it is, with insignificant white space
// removed (and "<", ">", "&", U+2028, U+2029 escaped inside its strings).
// The text must be valid JSON; invalid text is written as null.
nlohmann::ordered_json rawJSON(std::string_view text);

// ---- request bodies ----

inline constexpr std::size_t kMaxJSONBody = 1 << 20;
inline constexpr const char* kErrInvalidJSON = "invalid JSON body";
inline constexpr const char* kErrBodyTooLarge = "request body too large";
inline constexpr const char* kErrBodyNotUTF8 = "request body must be valid UTF-8 JSON";

// The target record of a request body: each field names its JSON key and
// where the value goes. Keys match exactly, or failing that without regard to
// letter case; a key the record does not declare is an error.
//
// Type rules: a string field takes a JSON string, an integer field an integer
// literal within range (1.0 and 1e2 are not integers), a double any number, a
// bool true or false; anything else is an error. A JSON null leaves a plain
// field unchanged, sets an optional to nullopt, clears a list or map, and
// stores null in a raw field. Fields are filled in body order; a type error
// does not stop the others from being filled.
//
//   std::string name; std::optional<int64_t> replicas;
//   JsonRecord rec;
//   rec.field("name", &name).field("replicas", &replicas);
//   if (auto err = decodeJSON(r, rec); !err.empty()) return writeErr(w, 400, err);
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

  // Whether the body held the key (null included), after decoding.
  bool has(std::string_view key) const;

  // Reject keys no field declares (the default) or skip them.
  JsonRecord& allowUnknown(bool allow = true) {
    allowUnknown_ = allow;
    return *this;
  }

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

// Reads the request body into the target: at most 1 MiB ("request body too
// large"), valid UTF-8 ("request body must be valid UTF-8 JSON"), one JSON
// value whose trailing bytes are not examined ("invalid JSON body" for an
// empty body, a syntax error, a wrong type or an undeclared key). Returns ""
// on success, else the message to answer with 400.
std::string decodeJSON(http::Request& r, JsonRecord& target);
// Into a free-form map (a JSON object; null leaves it unchanged). Keys are
// taken as sent.
std::string decodeJSON(http::Request& r, nlohmann::ordered_json& target);
std::string decodeJSON(http::Request& r, std::map<std::string, std::string>& target);

// For the few peers whose bodies are read without those limits (the agent
// heartbeat, registry credential creation and repository deletion): no size
// limit, invalid UTF-8 inside strings becomes U+FFFD, undeclared top-level
// keys are skipped (a nested record skips them only with its own
// allowUnknown). Returns "" or "invalid JSON body".
std::string decodeJSONUnlimited(http::Request& r, JsonRecord& target);

// Decodes text (already checked for size and UTF-8) as one JSON value
// followed by anything; nullopt on a syntax error or empty text.
std::optional<nlohmann::ordered_json> parseFirstJSONValue(std::string_view text);

}  // namespace quorvel::api
