#pragma once
// The JSON answers and request bodies that every handler shares, the errors
// that carry a status of their own, and the one error path: a handler throws
// (a ClientError for a refusal of its own words, anything else for a
// failure) and the binding in router.cpp answers it with writeErrStatus. The
// JSON text itself (the encoder's rules, the record decoder) lives in
// internal/json; the names handlers use all day are brought in here so call
// sites stay short.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/async/async.h"
#include "internal/auth/errors.h"
#include "internal/http/message.h"
#include "internal/json/decode.h"
#include "internal/json/json.h"
#include "internal/log/logger.h"

namespace quorvel::http {
class JSONStream;
}

namespace quorvel::api {

using json::encodeJSON;
using json::jsonBytes;
using json::jsonBytesOrNull;
using json::JsonRecord;
using json::jsonTime;
using json::listOf;
using json::rawJSON;
using json::kErrBodyNotUTF8;
using json::kErrInvalidJSON;

// ---- errors with a status of their own ----

// A refusal in the handler's own words: answered {"error": text} with the
// status, never logged. Thrown by handlers and by the helpers below that
// check what a request brings; answered once, where handlers are bound.
class ClientError : public std::runtime_error {
 public:
  ClientError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Handlers throw these (or return them to a caller that throws). A wrapped
// error keeps its kind: construct the same type with a longer text, or wrap
// any error with wrapError / std::throw_with_nested and writeErrStatus still
// finds the kind underneath.

// 401 "unauthorized": the error of internal/auth, which refuses credentials
// below this layer.
using ErrUnauthorized = auth::ErrUnauthorized;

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

// An answer whose size grows with the rows behind it: Content-Type and the
// status are set, and write (given the stream to write the value into, with
// out.full() / out.flush() between records) runs when the answer is sent,
// piece by piece, with no tree and no second copy of the text. The bytes
// are those writeJSON gives for the same tree, line feed included. Every
// statement must have run before: write only formats what it holds (capture
// db::Result by value, it is shared, not copied). A HEAD request gets the
// Content-Length its GET would have, so write runs at once into the body.
// write is copied: pass a named one (async.h says why).
using JSONWrite = std::function<async::Task<void>(http::JSONStream& out)>;
async::Task<void> writeJSONStream(http::Response& w, const http::Request& r, int status, const JSONWrite& write);

// writeJSON of {"error": message}.
void writeErr(http::Response& w, int status, std::string_view message);

// An error whose status the handler does not decide: a ClientError with its
// own status and text, unauthorized 401, forbidden 403, not found 404;
// anything else is logged as "request failed" (attribute err, on the
// process-wide default logger) and answered 500 "internal error" without its
// own text.
void writeErrStatus(http::Response& w, const std::exception& e);
// For catch (...): the current exception (an unknown type counts as any other error).
void writeErrStatus(http::Response& w, std::exception_ptr e);
// For an error held as text only: always the 500 path.
void writeErrStatus(http::Response& w, std::string_view errText);

// A timestamptz column as answers write times (jsonTime). Throws
// std::runtime_error for text that is not a time, so a broken row fails the
// answer instead of showing a wrong time.
nlohmann::ordered_json jsonTimeOf(std::string_view stored);

// ---- request bodies ----

inline constexpr std::size_t kMaxJSONBody = 1 << 20;
// The machines' bodies (a node agent's registration, heartbeat and reports,
// the gateway's registry requests): their largest real one is a few KiB, so
// a peer cannot make the server hold more than this per request.
inline constexpr std::size_t kMaxPeerJSONBody = std::size_t{64} << 10;
inline constexpr const char* kErrBodyTooLarge = "request body too large";

// Reads the request body into the target: at most 1 MiB ("request body too
// large"; a declared length over it is refused without reading), valid UTF-8
// ("request body must be valid UTF-8 JSON"), one JSON value whose trailing
// bytes are not examined ("invalid JSON body" for an empty body, a syntax
// error, a wrong type or an undeclared key, and for a body that cannot be
// read). Completes with "" on success, else the message to answer with 400.
// `limit` replaces the 1 MiB where a route's bodies are known to be smaller.
async::Task<std::string> decodeJSON(http::Request& r, JsonRecord& target, std::size_t limit = kMaxJSONBody);
// Into a free-form map (a JSON object; null leaves it unchanged). Keys are
// taken as sent.
async::Task<std::string> decodeJSON(http::Request& r, nlohmann::ordered_json& target);
async::Task<std::string> decodeJSON(http::Request& r, std::map<std::string, std::string>& target);

// decodeJSON that refuses: ClientError{400, <decodeJSON's message>}.
async::Task<void> requireJSON(http::Request& r, JsonRecord& target, std::size_t limit = kMaxJSONBody);
async::Task<void> requireJSON(http::Request& r, nlohmann::ordered_json& target);

// For the few peers whose bodies are read without those rules (the agent
// heartbeat, registry credential creation and repository deletion): at most
// `limit` bytes ("request body too large"), invalid UTF-8 inside strings
// becomes U+FFFD, undeclared top-level keys are skipped (a nested record
// skips them only with its own allowUnknown).
// Completes with "", "request body too large" or "invalid JSON body".
async::Task<std::string> decodeJSONLenient(http::Request& r, JsonRecord& target, std::size_t limit);

// ---- what a request names ----

// The path value as a canonical UUID (text::parseUUID), or
// ClientError{400, refusal} when it is not one.
std::string requirePathUUID(const http::Request& r, std::string_view name, std::string_view refusal);

// An optional id of a body: nullopt when empty, its canonical form when a
// UUID, else ClientError{400, refusal}.
std::optional<std::string> optionalUUID(const std::string& value, std::string_view refusal);

// ---- steps whose failure is ignored on purpose ----

inline constexpr const char* kBestEffortFailed = "best-effort step failed";

// Runs step() (a coroutine returning Task<void>) and completes true. A
// failure is ignored on purpose, never silently: it is logged as a warning
// "best-effort step failed" naming the step and its error, and completes
// false. Pass a named lambda (capturing by reference is safe: this frame
// waits for it), never a temporary (async.h says why).
template <class Step>
async::Task<bool> bestEffort(log::Logger& log, const char* step, Step& run) {
  std::string failure;
  try {
    co_await run();
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log.warn(kBestEffortFailed, {{"step", step}, {"err", failure}});
  co_return false;
}

// The warning of bestEffort for a failure whose catch block answers in its
// stead (a lookup that fails refused like a missing row): call it inside
// that block. What the caller is told anyway is no failure and is not
// logged: a missing row (db::NoRows), a refusal (ClientError) and the
// unauthorized, forbidden and not-found kinds.
void warnBestEffortFailed(log::Logger& log, const char* step);

// ---- answers cut after their head went out ----

// The cause a cut answer's record gives when the request's time ran out.
inline constexpr const char* kCutByTimeLimit = "request time limit reached";

// Which request an answer belongs to, taken while its handler runs: the
// record of a cut names it.
struct AnswerOf {
  std::string requestID;  // the X-Request-Id the answer carries
  std::string method;
  std::string path;
};
AnswerOf answerOf(const http::Response& w, const http::Request& r);

// Why a context that an answer's stream worked under ended, as a cut
// answer's record gives it: kCutByTimeLimit for its deadline, "" when the
// client went away or the connection was closed (nothing for the log).
std::string cutCause(const ctx::Ctx& c);

// Ends an answer whose head is out and that cannot be finished: a warning
// msg naming the request (req_id, method, path) and the cause in err,
// unless the cause is empty, then http::AnswerCut, on which the transport
// ends the connection without the answer's end, so the client sees the cut.
[[noreturn]] void cutAnswer(log::Logger& log, const char* msg, const AnswerOf& which, const std::string& cause);

// For a write of the answer that failed: when c ended at its deadline, the
// time is the cause and the answer is cut with that record (cutAnswer);
// otherwise returns, and the caller rethrows the write's own failure.
void cutIfTimeRanOut(log::Logger& log, const char* msg, const AnswerOf& which, const ctx::Ctx& c);

}  // namespace quorvel::api
