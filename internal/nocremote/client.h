#pragma once
// The client of one remote control plane: a peer in another datacenter that
// runs this same server and serves the same operator API. The hub calls it
// with an operator service token minted there and names the operator it
// acts for. A Client knows nothing of datacenters or the database; it is
// built for one request (or one datacenter of a fleet fan-out), used by one
// task at a time, and keeps nothing between calls: no retries, no caching,
// no other endpoint tried. Errors are for the caller's decisions and are
// never logged here; callers answer with texts of their own.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"

namespace quorvel::nocremote {

// One call's total time; a caller's earlier deadline or cancellation ends
// it first.
inline constexpr std::chrono::seconds kTimeout{10};
// Answer bytes read; the rest is left unread, without error.
inline constexpr std::size_t kMaxAnswer = std::size_t{8} << 20;
// Characters (not bytes) of an error answer quoted by GetJSON.
inline constexpr std::size_t kErrorBodyChars = 300;

// The HTTP client settings of a remote client: kTimeout and kMaxAnswer.
// Redirects are not followed: a 3xx is an answer like any other.
httpclient::Options httpOptions();

// What arrived: any status, with the body bytes read (at most the cap). err
// is set, with no status, when no answer arrived (name resolution,
// connection, TLS, time-out, cancellation, a malformed URL) or the body
// could not be read; callers treat all of those as an unreachable
// datacenter.
struct Answer {
  int status = 0;
  std::string body;
  std::string err;

  bool ok() const { return err.empty(); }
};

struct JSONAnswer {
  json::Json value;
  std::string err;

  bool ok() const { return err.empty(); }
};

struct Client {
  // Scheme, host, optional port and optional path prefix, without a
  // trailing "/"; request paths are appended as text.
  std::string Endpoint;
  // The remote's operator service token, sent as a bearer credential.
  std::string Token;
  // The acting operator's id; empty sends no X-Noc-Actor header at all.
  std::string Actor;
  // Carries the total time-out of one call.
  httpclient::Client HTTP{httpOptions()};
  // Marks the calls as a fleet fan-out's (X-Noc-Fanout: 1): a remote that
  // is itself a hub then answers its own part only and fans out no further,
  // so two hubs connected to each other do not call each other without end.
  bool Fanout = false;

  // GETs Endpoint + path (which begins with "/" and may carry a query). A
  // 2xx answer is decoded as JSON (an empty or cut body fails to decode);
  // any other status is the error "dc <Endpoint>: status <n>: <the first
  // 300 characters of the body>".
  async::Task<JSONAnswer> GetJSON(ctx::Ctx c, std::string path) const;

  // Sends method to Endpoint + path, with body encoded as JSON when given
  // (none: no body). The status is not interpreted: every answer comes back
  // as it arrived.
  async::Task<Answer> CallJSON(ctx::Ctx c, std::string method, std::string path,
                               std::optional<json::Json> body = std::nullopt) const;

 private:
  // The one request routine under both.
  async::Task<Answer> doRequest(ctx::Ctx c, std::string method, std::string path,
                                std::optional<json::Json> body) const;
};

}  // namespace quorvel::nocremote
