/*
 * Turns handler outcomes into HTTP answers and request bodies into decoded values. On the error
 * side, wrapError keeps a cause reachable so that isKind can find ErrUnauthorized, ErrForbidden or
 * notFoundError through chains of WrappedError and std::nested_exception. writeErrStatus maps
 * those kinds to 401, 403 and 404, and a ClientError to its own status. Anything else becomes a
 * logged 500. Every decode first reads the whole body once through readWhole under a byte limit
 * and only then decodes; the requireJSON variants throw ClientError 400 with the decoder's
 * message.
 */
#include "internal/api/respond.h"

#include "internal/db/db.h"
#include "internal/http/json_stream.h"
#include "internal/log/logger.h"
#include "internal/text/uuid.h"

namespace quorvel::api {

namespace {

using Json = nlohmann::ordered_json;

// Tests e itself, then unwraps one cause (WrappedError::cause or nested_ptr) by rethrowing it and
// recursing, so a whole chain of wrappers is searched. A null cause, or one that is not a
// std::exception, ends the search with false.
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

// 204, 304 and every 1xx status carry no body, so the writers leave the body empty for them.
bool bodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

// The streamed answer's text gathered into the body of a buffered one.
class BufferedBody : public http::BodyWriter {
 public:
  explicit BufferedBody(std::string& out) : out_(out) {}
  async::Task<void> write(std::string_view bytes) override {
    out_.append(bytes);
    co_return;
  }

 private:
  std::string& out_;
};

async::Task<void> streamJSON(const JSONWrite& write, http::BodyWriter& body) {
  http::JSONStream out(body);
  co_await write(out);
  co_await out.finish();
}

// The whole body under the limit, or the message to answer with. A body
// that cannot be read (broken framing, a client gone) is answered like one
// that cannot be parsed; the transport closes the connection afterwards.
struct WholeBody {
  std::string text;
  std::string err;  // "" when text holds the body
};

// A BodyError becomes the invalid-JSON message. tooLarge is checked before the data is taken, so
// an oversized body never reaches a decoder.
async::Task<WholeBody> readWhole(http::Request& r, std::size_t limit) {
  http::BodyRead body;
  try {
    body = co_await r.readBody(limit);
  } catch (const http::BodyError&) {
    co_return WholeBody{"", kErrInvalidJSON};
  }
  if (body.tooLarge) co_return WholeBody{"", kErrBodyTooLarge};
  co_return WholeBody{std::move(body.data), ""};
}

}  // namespace

// ---- errors ----

WrappedError wrapError(const std::string& prefix, const std::exception& cause) {
  // Keep the cause's own type reachable: when it is the exception being
  // handled, hold that one; otherwise rebuild the kind that has a status.
  std::exception_ptr current = std::current_exception();
  // current_exception is non-null only inside a handler. Comparing addresses tells whether cause
  // is that very object; if so, the original exception_ptr is kept, and its dynamic type with it.
  if (current) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& inFlight) {
      if (&inFlight == &cause) return WrappedError(prefix + cause.what(), current);
    } catch (...) {
      // Not a std::exception, so not the cause: rebuilt below.
    }
  }
  // Otherwise the cause's dynamic type cannot be captured. Only the three kinds that map to a
  // status are rebuilt from its text; any other cause gets a null inner pointer, so isKind finds
  // nothing beneath the WrappedError.
  if (isUnauthorized(cause)) return WrappedError(prefix + cause.what(), std::make_exception_ptr(ErrUnauthorized(cause.what())));
  if (isForbidden(cause)) return WrappedError(prefix + cause.what(), std::make_exception_ptr(ErrForbidden(cause.what())));
  if (isNotFound(cause)) return WrappedError(prefix + cause.what(), std::make_exception_ptr(notFoundError(cause.what())));
  return WrappedError(prefix + cause.what(), nullptr);
}

// For example, the prefix "load: " with a null cause gives "load: unknown error", and the null
// cause is kept.
WrappedError wrapError(const std::string& prefix, std::exception_ptr cause) {
  std::string text = "unknown error";
  if (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      // Not a std::exception: "unknown error" it stays.
    }
  }
  return WrappedError(prefix + text, cause);
}

// Meant to be called inside a catch; with no exception in flight it returns without logging.
// NoRows, ClientError and the 401/403/404 kinds return silently, and every other failure is logged
// as a warning.
void warnBestEffortFailed(log::Logger& log, const char* step) {
  const std::exception_ptr current = std::current_exception();
  if (!current) return;
  std::string failure = "unknown error";
  try {
    std::rethrow_exception(current);
  } catch (const db::NoRows&) {
    return;
  } catch (const ClientError&) {
    return;
  } catch (const std::exception& e) {
    if (isUnauthorized(e) || isForbidden(e) || isNotFound(e)) return;
    failure = e.what();
  } catch (...) {
    // Not a std::exception: no text to take, still logged.
  }
  log.warn(kBestEffortFailed, {{"step", step}, {"err", failure}});
}

AnswerOf answerOf(const http::Response& w, const http::Request& r) {
  return AnswerOf{w.headers.get("X-Request-Id"), r.method, r.path};
}

// Only a passed deadline yields kCutByTimeLimit; a null context, a cancelled one or one still
// running yields "".
std::string cutCause(const ctx::Ctx& c) {
  return c && c->err() == ctx::kDeadlineExceeded ? std::string(kCutByTimeLimit) : std::string();
}

// Always throws AnswerCut. It logs only when a cause is given; without one, the thrown text is
// "answer cut".
void cutAnswer(log::Logger& log, const char* msg, const AnswerOf& which, const std::string& cause) {
  if (!cause.empty()) {
    log.warn(msg, {{"req_id", which.requestID}, {"method", which.method}, {"path", which.path}, {"err", cause}});
  }
  throw http::AnswerCut(cause.empty() ? std::string("answer cut") : cause);
}

void cutIfTimeRanOut(log::Logger& log, const char* msg, const AnswerOf& which, const ctx::Ctx& c) {
  if (std::string cause = cutCause(c); !cause.empty()) cutAnswer(log, msg, which, cause);
}

bool isUnauthorized(const std::exception& e) { return isKind<ErrUnauthorized>(e); }
bool isForbidden(const std::exception& e) { return isKind<ErrForbidden>(e); }
bool isNotFound(const std::exception& e) { return isKind<notFoundError>(e); }

// ---- answers ----

void writeJSON(http::Response& w, int status, const nlohmann::ordered_json& value) {
  // Content type and status are set even when the status forbids a body, so a 204 still carries
  // the JSON content type.
  w.headers.set("Content-Type", kContentTypeJSON);
  w.status = status;
  w.body = bodyAllowed(status) ? encodeJSON(value) : std::string();
}

async::Task<void> writeJSONStream(http::Response& w, const http::Request& r, int status, const JSONWrite& write) {
  w.headers.set("Content-Type", kContentTypeJSON);
  w.status = status;
  w.body.clear();
  if (!bodyAllowed(status)) co_return;
  if (r.method == "HEAD") {
    // The transport sends no body with HEAD, but a buffered answer's length
    // goes out as its Content-Length; clients of these routes have always
    // been given it.
    BufferedBody body(w.body);
    co_await streamJSON(write, body);
    co_return;
  }
  // The copy lives in the stream, which the transport keeps until the last
  // write is done.
  w.stream = [write](http::BodyWriter& body) { return streamJSON(write, body); };
}

// Clearing the body keeps text written earlier on w from going out with a bodiless answer.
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
  // A ClientError is checked first and is the only kind whose own message reaches the client; all
  // other texts go only to the log.
  if (const auto* refusal = dynamic_cast<const ClientError*>(&e)) return writeErr(w, refusal->status(), refusal->what());
  if (isUnauthorized(e)) return writeErr(w, 401, "unauthorized");
  if (isForbidden(e)) return writeErr(w, 403, "forbidden");
  if (isNotFound(e)) return writeErr(w, 404, "not found");
  writeErrStatus(w, std::string_view(e.what()));
}

void writeErrStatus(http::Response& w, std::exception_ptr e) {
  try {
    // A null pointer skips the rethrow and falls through to "unknown error".
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return writeErrStatus(w, err);
  } catch (...) {
    // Not a std::exception: answered (and logged) as an unknown error.
  }
  writeErrStatus(w, std::string_view("unknown error"));
}

// The detailed text goes only to the log; the client always gets 500 with "internal error".
void writeErrStatus(http::Response& w, std::string_view errText) {
  log::defaultLog(log::Level::Error, "request failed", {{"err", std::string(errText)}});
  writeErr(w, 500, "internal error");
}

nlohmann::ordered_json jsonTimeOf(std::string_view stored) {
  // A stored value that cannot be parsed throws std::runtime_error carrying that value.
  std::optional<std::chrono::system_clock::time_point> at = db::parseTimestamp(stored);
  if (!at) throw std::runtime_error("unreadable time " + std::string(stored));
  return jsonTime(*at);
}

// ---- request bodies ----

async::Task<std::string> decodeJSON(http::Request& r, JsonRecord& target, std::size_t limit) {
  WholeBody body = co_await readWhole(r, limit);
  // The decoder runs only on a body that was read whole; otherwise the read's message (invalid
  // JSON or too large) is returned as the decode error.
  co_return body.err.empty() ? json::decode(body.text, target) : body.err;
}

// This overload and the next always use kMaxJSONBody as the limit.
async::Task<std::string> decodeJSON(http::Request& r, nlohmann::ordered_json& target) {
  WholeBody body = co_await readWhole(r, kMaxJSONBody);
  co_return body.err.empty() ? json::decode(body.text, target) : body.err;
}

async::Task<std::string> decodeJSON(http::Request& r, std::map<std::string, std::string>& target) {
  WholeBody body = co_await readWhole(r, kMaxJSONBody);
  co_return body.err.empty() ? json::decode(body.text, target) : body.err;
}

async::Task<void> requireJSON(http::Request& r, JsonRecord& target, std::size_t limit) {
  std::string err = co_await decodeJSON(r, target, limit);
  if (!err.empty()) throw ClientError(400, err);
}

async::Task<void> requireJSON(http::Request& r, nlohmann::ordered_json& target) {
  std::string err = co_await decodeJSON(r, target);
  if (!err.empty()) throw ClientError(400, err);
}

// The same read as decodeJSON, but decoded with json::decodeLenient.
async::Task<std::string> decodeJSONLenient(http::Request& r, JsonRecord& target, std::size_t limit) {
  WholeBody body = co_await readWhole(r, limit);
  co_return body.err.empty() ? json::decodeLenient(body.text, target) : body.err;
}

// ---- what a request names ----

std::string requirePathUUID(const http::Request& r, std::string_view name, std::string_view refusal) {
  // Returns the text parseUUID yields, not the raw path value; a value that does not parse gives a
  // 400 with the caller's refusal text.
  std::optional<std::string> id = text::parseUUID(r.pathValue(std::string(name)));
  if (!id) throw ClientError(400, std::string(refusal));
  return std::move(*id);
}

std::optional<std::string> optionalUUID(const std::string& value, std::string_view refusal) {
  // An empty value means the field was not given and is not an error; any non-empty value must
  // parse or the request gets a 400.
  if (value.empty()) return std::nullopt;
  std::optional<std::string> id = text::parseUUID(value);
  if (!id) throw ClientError(400, std::string(refusal));
  return id;
}

}  // namespace quorvel::api
