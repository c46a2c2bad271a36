#pragma once
// The request and response values that handlers and middleware see. A
// handler never touches the socket: it fills a Response and the transport
// writes it.
#include <any>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"

namespace quorvel::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // First value of the field, or "" when absent.
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body that cannot be read: malformed chunked framing, a client
// that went away, or the read deadline. The transport closes the connection
// after the handler; nothing about it is worth a report.
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request body as its handler reads it. The transport reads nothing of a
// body before a handler asks (the chain has passed by then), answers
// "Expect: 100-continue" on the first read, and after the answer drains a
// small unread rest or closes the connection.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Appends up to max next bytes of the body to out and returns how many;
  // 0 only at the end of the body. Throws BodyError.
  virtual async::Task<std::size_t> readSome(std::string& out, std::size_t max) = 0;
  // The Content-Length of the body, nullopt for a chunked one.
  virtual std::optional<std::uint64_t> declaredLength() const = 0;
};

// A body held in memory: for requests made inside the process (tests, the
// public copy of a route) and for answers built whole.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string body) : body_(std::move(body)) {}
  async::Task<std::size_t> readSome(std::string& out, std::size_t max) override;
  std::optional<std::uint64_t> declaredLength() const override { return body_.size(); }

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// A whole body read under a limit.
struct BodyRead {
  std::string data;       // at most limit bytes; empty when tooLarge
  bool tooLarge = false;  // the body is longer than the limit
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request-target
  std::string path;       // decoded path, without the query
  std::string rawPath;    // path as sent (percent escapes kept)
  std::string rawQuery;   // after '?', as sent
  int version = 11;       // 10 or 11
  std::string host;       // the Host header
  Headers headers;
  // Never null for a request from the transport; an empty body reads 0 at once.
  std::shared_ptr<BodyReader> body = std::make_shared<StringBodyReader>("");
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;
  std::string tlsPeerCommonName;  // subject CN of a verified client certificate, else ""
  // Cancelled when the client goes away or the server closes the
  // connection (the final close of a shutdown), and at its deadline, which
  // comes a moment before the answer's write deadline: no wait of the
  // request outlives its answer, and a handler whose wait ended with it
  // still has the time to write its failure. The rule and its figures are
  // explained once, at kAnswerReserve in internal/http/session.cpp.
  ctx::Ctx ctx;
  // Ends as ctx does, but only at the write deadline itself: for an answer
  // whose head is already out (a relay streaming an upstream's body), which
  // has no failure left to write and may stream on to the write limit.
  // Null for a request made outside the transport; answerContext() then
  // gives ctx.
  ctx::Ctx answerCtx;
  // Cancelled when the server begins a graceful shutdown. Requests in flight
  // run on; only long waits (the task long poll) end early on it.
  ctx::Ctx stopping;

  // Wildcard values of the matched route pattern, by name.
  std::map<std::string, std::string> pathValues;
  // Entries that middleware adds for handlers, by integer key.
  std::map<int, std::any> values;

  const ctx::Ctx& answerContext() const { return answerCtx ? answerCtx : ctx; }

  std::string pathValue(const std::string& name) const;
  // First value of a query parameter, decoded; "" when absent.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;

  // Reads the whole body when it is at most limit bytes long. A declared
  // length over the limit is refused without reading a byte; a chunked body
  // is read up to limit + 1 bytes. Throws BodyError.
  async::Task<BodyRead> readBody(std::size_t limit);
  // Replaces the body with one held in memory.
  void setBody(std::string bytes) { body = std::make_shared<StringBodyReader>(std::move(bytes)); }

  // Moves the answer's write deadline to `at` when that is later, and the
  // ends of ctx and answerCtx with it (their deadline() included): for the
  // few routes whose own limit exceeds the listener's, so that their client
  // still gets the answer. Nothing outside the transport (a request made in
  // a test).
  void extendWriteDeadline(std::chrono::steady_clock::time_point at) {
    if (writeDeadlineMover) writeDeadlineMover(at);
  }
  // Set by the transport for the request's life.
  std::function<void(std::chrono::steady_clock::time_point)> writeDeadlineMover;
};

// Thrown by an answer's stream that cannot finish its answer after its head
// went out (the program or the service it relays failed or was stopped).
// The transport then ends the connection without the answer's end (no last
// chunk, or fewer bytes than the declared length), so that every client
// sees the cut, and reports nothing itself: the thrower has recorded why.
class AnswerCut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a streamed answer goes.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends the bytes to the client (the status line and headers go out with
  // the first call). Throws when the client is gone or the write deadline
  // has passed; the stream function then stops.
  virtual async::Task<void> write(std::string_view bytes) = 0;
  // The answer's final bytes; nothing is written after them. An answer
  // whose first write is its last goes out with a Content-Length rather than
  // in chunks, as a buffered one would.
  virtual async::Task<void> writeLast(std::string_view bytes) { co_await write(bytes); }
};

// The connection after a 101 answer, handed to the handler that switched
// protocols: bytes both ways with no HTTP framing.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Appends up to max next bytes from the client and returns how many; 0
  // once the client has closed its side or the connection has ended.
  virtual async::Task<std::size_t> readSome(std::string& out, std::size_t max) = 0;
  // Sends the bytes to the client. Throws when the connection is gone.
  virtual async::Task<void> write(std::string_view bytes) = 0;
  // Ends the connection both ways; a pending readSome returns 0.
  virtual void close() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // An answer produced as it goes (build logs, downloads, proxied answers).
  // When set, the transport writes the status and headers, then runs the
  // stream while the request is still alive; body is ignored. With a
  // Content-Length set by the handler the stream must write exactly that
  // many bytes; without one the answer is chunked (HTTP/1.1) or ends with
  // the connection (HTTP/1.0). The write deadline holds throughout.
  std::function<async::Task<void>(BodyWriter&)> stream;
  // With status 101: the transport sends the status and headers (with
  // "Connection: Upgrade"), then hands the connection over to this function
  // and closes it when the function returns. No deadline of the request
  // holds while it runs: the two ends decide how long it lasts.
  std::function<async::Task<void>(Tunnel&)> upgrade;
};

// Middleware and handlers share one shape: a coroutine on the I/O thread of
// the request's connection.
using HandlerFunc = std::function<async::Task<void>(Response&, Request&)>;

// Whether c may stand in an HTTP token (a method, a header or parameter
// name): a visible ASCII character that is not a delimiter.
bool isTokenChar(unsigned char c);

// Percent-decoding of a path ('+' stays '+'); false on a malformed escape.
bool unescapePath(std::string_view in, std::string& out);
// Decoding of a query component ('+' is a blank).
bool unescapeQuery(std::string_view in, std::string& out);

}  // namespace quorvel::http
