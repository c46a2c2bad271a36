#pragma once
// The one outbound HTTP client of the process (cloud KMS, secrets pools,
// storage administration, registry, node agents, remote control planes).
//
// Every call has an overall time-out and a cap on the answer body, and ends
// early when its context is cancelled. A Client is immutable and may be
// used from any number of threads at once; each call runs on its own
// connection. Coroutines await fetch, which drives the exchange from the
// caller's own event loop: while it waits for the peer it holds no thread,
// so hundreds of slow calls cost sockets, not threads. send blocks its thread
// and is for work that is on the pool for blocking work already. Redirects
// are not followed. All outbound HTTP of the process goes through here, which
// is what makes the transport's one-time global set-up safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/async/async.h"
#include "internal/ctx/context.h"

namespace quorvel::httpclient {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  std::vector<Header> headers;
  std::string body;  // sent when non-empty, or always for POST, PUT and PATCH
  // Files too large to hold in memory (raft snapshots) travel through these
  // two, a piece at a time, each piece read or written on the pool for
  // blocking work; the call pauses the transfer while a piece is away, so
  // at most a few pieces are held at once. The caller keeps the descriptors
  // open until fetch returns; the call works on its own duplicates of them,
  // so a cancelled call may return while a piece is still being written.
  //
  // The request body is the whole of this open file, from its start to the
  // size it had when the call began (body must then be empty); the call
  // fails when the file turns out shorter.
  int bodyFrom = -1;
  // The answer body is written into this open file from its start instead
  // of being kept in Response::body; Response::bodySize says how much was
  // written, and an answer longer than maxBody (announced or as it arrives)
  // sets truncated. The body of an answer with status 400 or above is not
  // a file: it stays in Response::body, cut at kErrorBodyCap.
  int answerTo = -1;
};

// What is kept of an error answer's body on a call that writes its answer
// to a file.
inline constexpr std::size_t kErrorBodyCap = 64 << 10;

struct Response {
  int status = 0;
  // The reason phrase of the status line as the peer sent it ("Service
  // Unavailable"); empty when it sent none (HTTP/2 has none).
  std::string reason;
  std::vector<Header> headers;  // in arrival order
  std::string body;
  // Bytes of the answer body taken: the size of body, or what was written
  // to Request::answerTo.
  std::uint64_t bodySize = 0;
  // The answer was longer than the cap: body holds its first maxBody bytes
  // (a file answer: some part of them, or none when the length was
  // announced) and the rest was not read. Callers that need the whole answer treat this
  // as an error; callers that only show or parse a prefix may ignore it (a
  // cut JSON document fails to parse anyway).
  bool truncated = false;

  // First value of a header field, names compared without regard to case;
  // "" when absent.
  std::string header(std::string_view name) const;
  // "503 Service Unavailable": the status and the reason phrase, or the
  // status alone when there is no phrase.
  std::string statusLine() const;
};

struct Result {
  Response response;
  // Empty on success. Any answer that arrived is a success, whatever its
  // status. Failures read `<Method> "<url>": <cause>`, the cause being the
  // context's error ("context canceled", "context deadline exceeded"), the
  // client time-out, or the transport's own text.
  std::string err;

  bool ok() const { return err.empty(); }
};

struct Options {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // whole exchange, body included; > 0
  std::size_t maxBody = 1 << 20;                                 // answer bytes kept (cut beyond)
};

// Text of the client time-out cause.
inline constexpr const char* kErrClientTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

class Client {
 public:
  explicit Client(Options options = {}) : options_(options) {}

  // c may be null (no cancellation); a deadline on c shortens the time-out.
  // The caller's executor must be run by one thread at a time (every event
  // loop of this process is); the exchange's socket and timer waits are
  // handled on it.
  async::Task<Result> fetch(ctx::Ctx c, Request request) const;
  // fetch on an event loop of the calling thread's own, for code that is on
  // the pool for blocking work already. Throws std::logic_error on an I/O
  // thread, which must await fetch instead.
  Result send(const ctx::Ctx& c, const Request& request) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

// A request whose body is the JSON text of value, with Content-Type
// "application/json". Invalid UTF-8 in strings becomes U+FFFD.
Request jsonRequest(std::string method, std::string url, const nlohmann::json& value);

// Parses a JSON body; on failure returns false with the parser's message.
bool decodeJSON(std::string_view body, nlohmann::json& out, std::string& err);

}  // namespace quorvel::httpclient
