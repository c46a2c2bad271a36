#pragma once
// The one outbound HTTP client of the process (cloud KMS, secrets pools,
// storage administration, registry, node agents, remote control planes).
//
// Every call has an overall time-out and a cap on the answer body, and ends
// early when its context is cancelled. A Client is immutable and may be
// used from any number of threads at once; each call runs on its own
// connection. Coroutines await fetch, which runs the exchange on the pool
// for blocking work; send blocks its thread and is for work that is on
// that pool already. Redirects are not followed. All outbound HTTP of the process
// goes through here, which is what makes the transport's one-time global
// set-up safe.
#include <chrono>
#include <cstddef>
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
};

struct Response {
  int status = 0;
  // The reason phrase of the final status line ("Not Found"); empty when the
  // peer sent none (HTTP/2 has none).
  std::string reason;
  std::vector<Header> headers;  // in arrival order
  std::string body;
  // The answer was longer than the cap: body holds its first maxBody bytes
  // and the rest was not read. Callers that need the whole answer treat this
  // as an error; callers that only show or parse a prefix may ignore it (a
  // cut JSON document fails to parse anyway).
  bool truncated = false;

  // First value of a header field, names compared without regard to case;
  // "" when absent.
  std::string header(std::string_view name) const;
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
  Result send(const ctx::Ctx& c, const Request& request) const;
  // send, awaited: the caller's thread is free while the exchange runs. The
  // Client must outlive the call.
  async::Task<Result> fetch(ctx::Ctx c, Request request) const;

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
