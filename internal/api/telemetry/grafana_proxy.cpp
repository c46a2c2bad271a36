// The Grafana proxy: the caller's check, then a relay to the Grafana beside
// the control plane on the request's own loop. Both bodies flow through a piece at a time, and an
// upgraded connection (Grafana's live updates) becomes a byte tunnel.
#include "internal/api/telemetry/grafana_proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/chains/sessions.h"
#include "internal/api/respond.h"
#include "internal/auth/tokens.h"
#include "internal/log/logger.h"
#include "internal/text/ascii.h"

namespace quorvel::api::telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace grafana {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The comma-separated tokens of every value of a header.
std::vector<std::string> headerTokens(const http::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& value : h.values(name)) {
    std::string_view rest(value);
    while (true) {
      auto comma = rest.find(',');
      std::string_view token = text::trimBlanks(rest.substr(0, comma));
      if (!token.empty()) out.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

bool pathStaysUnder(std::string_view decodedPath, std::string_view prefix) {
  if (decodedPath.size() <= prefix.size() || decodedPath.substr(0, prefix.size()) != prefix ||
      decodedPath[prefix.size()] != '/')
    return false;
  std::string_view rest = decodedPath;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::string escapePath(std::string_view decodedPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decodedPath.size());
  for (unsigned char c : decodedPath) {
    const bool keep = std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string rewriteLocation(std::string_view location, std::string_view prefix) {
  if (!location.empty() && location.front() == '/' && location.substr(0, prefix.size()) != prefix)
    return std::string(prefix) + std::string(location);
  return std::string(location);
}

std::string withoutCookie(std::string_view cookieHeader, std::string_view name) {
  std::string out;
  std::string_view rest = cookieHeader;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view part = text::trimBlanks(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (part.empty() || text::trimBlanks(part.substr(0, part.find('='))) == name) continue;
    if (!out.empty()) out += "; ";
    out.append(part);
  }
  return out;
}

std::string clientIP(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

// Headers that belong to one connection, not to the request or the answer:
// never relayed, and neither is any header the Connection header names.
bool hopByHop(std::string_view name, const std::vector<std::string>& connectionTokens) {
  static constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection",    "Keep-Alive",
                                                   "Proxy-Authenticate", "Proxy-Authorization", "TE",
                                                   "Trailer",    "Transfer-Encoding",   "Upgrade"};
  for (std::string_view h : kHopByHop) {
    if (equalFold(name, h)) return true;
  }
  for (const std::string& t : connectionTokens) {
    if (equalFold(name, t)) return true;
  }
  return false;
}

// Whether an Authorization value is a bearer credential. The only bearer
// this route admits is the gateway token, so none goes upstream, whatever
// the case of its scheme.
bool bearerCredential(std::string_view value) {
  value = text::trimBlanks(value);
  return value.size() >= 7 && equalFold(value.substr(0, 6), "Bearer") && (value[6] == ' ' || value[6] == '\t');
}

}  // namespace grafana

namespace {

using grafana::hopByHop;

// The cookie that can carry the gateway token: this system's, never Grafana's.
constexpr const char* kOperatorCookie = "quorvel_operator";
constexpr std::size_t kPieceBytes = 64 << 10;
// An answer's header is Grafana's own and small; a larger one is refused
// rather than held.
constexpr std::uint32_t kMaxAnswerHeaderBytes = 64 << 10;
// Idle upstream connections kept per I/O thread, and for how long: less
// than the idle limit of Grafana's server, so a kept one is still open.
constexpr std::size_t kIdlePerLoop = 8;
constexpr auto kIdleLife = std::chrono::seconds(30);

using Clock = std::chrono::steady_clock;

// A few open upstream connections, by the loop they belong to: a socket is
// only ever used on its own loop, so each loop takes from its own shelf.
class UpstreamPool {
 public:
  std::unique_ptr<tcp::socket> take(const asio::any_io_executor& exec) {
    std::lock_guard lock(mu_);
    auto& shelf = idle_[loopOf(exec)];
    while (!shelf.empty()) {
      Idle idle = std::move(shelf.back());
      shelf.pop_back();
      if (Clock::now() - idle.since < kIdleLife && stillOpen(*idle.socket)) return std::move(idle.socket);
    }
    return nullptr;
  }

  void give(const asio::any_io_executor& exec, std::unique_ptr<tcp::socket> socket) {
    std::lock_guard lock(mu_);
    auto& shelf = idle_[loopOf(exec)];
    if (shelf.size() >= kIdlePerLoop) shelf.erase(shelf.begin());
    shelf.push_back({std::move(socket), Clock::now()});
  }

 private:
  struct Idle {
    std::unique_ptr<tcp::socket> socket;
    Clock::time_point since;
  };

  static const void* loopOf(const asio::any_io_executor& exec) {
    return &asio::query(exec, asio::execution::context);
  }

  // An idle connection has nothing to read: a byte or the end of the stream
  // means the upstream has closed it or broken the exchange.
  static bool stillOpen(tcp::socket& socket) {
    if (!socket.is_open()) return false;
    char c;
    ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::mutex mu_;
  std::map<const void*, std::vector<Idle>> idle_;
};

// One relayed request: the upstream connection and what has been read of it.
struct Exchange {
  std::unique_ptr<tcp::socket> socket;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::array<char, kPieceBytes> piece{};
  bool reused = false;
};

// Closes the upstream connection when a context of the request ends (the
// client went away, the request's time ran out), on the connection's loop.
class CloseOnCancel {
 public:
  CloseOnCancel(const ctx::Ctx& c, asio::any_io_executor exec, const std::shared_ptr<Exchange>& ex)
      : guard_(c, [exec, weak = std::weak_ptr<Exchange>(ex)] {
          asio::post(exec, [weak] {
            if (auto ex = weak.lock(); ex && ex->socket) {
              boost::system::error_code ignored;
              ex->socket->close(ignored);
            }
          });
        }) {}

 private:
  ctx::CancelGuard guard_;
};

// Ends the wait for the upstream's answer head at the limit: closing the
// connection fails the step in progress (connect, send or read). Settled
// once the head is in (or the wait failed otherwise), so a firing already
// queued then closes nothing.
class HeadLimit {
 public:
  HeadLimit(asio::any_io_executor exec, const std::shared_ptr<Exchange>& ex, std::chrono::milliseconds limit)
      : timer_(exec), state_(std::make_shared<State>()) {
    timer_.expires_after(limit);
    timer_.async_wait([weak = std::weak_ptr<Exchange>(ex), state = state_](boost::system::error_code ec) {
      if (ec || state->settled) return;
      state->passed = true;
      if (auto ex = weak.lock(); ex && ex->socket) {
        boost::system::error_code ignored;
        ex->socket->close(ignored);
      }
    });
  }
  ~HeadLimit() { settle(); }
  HeadLimit(const HeadLimit&) = delete;
  HeadLimit& operator=(const HeadLimit&) = delete;

  void settle() {
    state_->settled = true;
    timer_.cancel();
  }
  bool passed() const { return state_->passed; }

 private:
  // Shared with the pending wait, which may run after this scope.
  struct State {
    bool settled = false;
    bool passed = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

constexpr const char* kProxyRecord = "grafana proxy";

class GrafanaProxy : public std::enable_shared_from_this<GrafanaProxy> {
 public:
  GrafanaProxy(Server& s, std::string prefix, grafana::Upstream upstream)
      : s_(s), prefix_(std::move(prefix)), upstream_(std::move(upstream)) {}

  async::Task<void> serve(Response& w, Request& r) {
    if (!grafanaAuthorized(s_, r)) throw ClientError(401, "unauthorized");
    if (!grafana::pathStaysUnder(r.path, prefix_)) throw ClientError(400, "bad path");

    const bool upgrading = isUpgrade(r);
    const std::string head = requestHead(r, upgrading);
    const std::optional<std::uint64_t> declared = r.body->declaredLength();
    const asio::any_io_executor exec = co_await asio::this_coro::executor;
    const ctx::Ctx c = r.ctx;

    auto ex = std::make_shared<Exchange>();
    CloseOnCancel closer(c, exec, ex);
    std::uint64_t bodySent = 0;
    std::string failure;
    {
      HeadLimit limit(exec, ex, upstream_.answerHeadLimit);
      // A kept connection that the upstream closed meanwhile fails before any
      // answer byte: the request goes again on a new one while no byte of the
      // client's body has been used up.
      for (int attempt = 0; attempt < 2; ++attempt) {
        ex->socket = attempt == 0 ? pool_.take(exec) : nullptr;
        ex->reused = ex->socket != nullptr;
        ex->buffer.clear();
        if (!ex->socket) {
          ex->socket = std::make_unique<tcp::socket>(exec);
          boost::system::error_code ec;
          const tcp::endpoint upstream(asio::ip::make_address(upstream_.host, ec), upstream_.port);
          if (!ec) co_await ex->socket->async_connect(upstream, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            failure = "connect: " + ec.message();
            break;
          }
          boost::system::error_code ignored;
          ex->socket->set_option(tcp::no_delay(true), ignored);
        }
        failure = co_await send(*ex, r, head, declared, bodySent);
        if (failure.empty()) failure = co_await readAnswerHead(*ex, r.method == "HEAD");
        if (failure.empty() || limit.passed() || !ex->reused || bodySent > 0 || c->done()) break;
      }
      limit.settle();
      // Past the limit the connection is closed even when the head came in
      // just as it passed.
      if (limit.passed()) {
        failure = "no answer head within " + std::to_string(upstream_.answerHeadLimit.count()) + "ms";
      }
    }
    if (!failure.empty()) {
      s_.logger().warn("grafana proxy", {{"err", failure}});
      w.status = 502;
      co_return;
    }

    auto& answer = ex->parser->get();
    w.status = static_cast<int>(answer.result_int());
    const http::Headers upstreamHeaders = answerHeaders(answer);
    const std::vector<std::string> connectionTokens = grafana::headerTokens(upstreamHeaders, "Connection");
    for (const auto& [name, value] : upstreamHeaders.all()) {
      if (hopByHop(name, connectionTokens) && !(upgrading && w.status == 101 && grafana::equalFold(name, "Upgrade")))
        continue;
      if (grafana::equalFold(name, "Location")) {
        w.headers.add(name, grafana::rewriteLocation(value, prefix_));
      } else {
        w.headers.add(name, value);
      }
    }
    if (w.status == 101) {
      if (!upgrading) {
        s_.logger().warn("grafana proxy", {{"err", "switching protocols without an upgrade request"}});
        w = Response{};
        w.status = 502;
        co_return;
      }
      w.upgrade = [ex](http::Tunnel& client) { return tunnel(ex, client); };
      co_return;
    }
    if (auto length = ex->parser->content_length(); length && !ex->parser->chunked()) {
      w.headers.set("Content-Length", std::to_string(*length));
    }
    // With the head out there is no failure left to answer: the body streams
    // on to the write limit, past the end of the request's own context.
    std::shared_ptr<GrafanaProxy> self = shared_from_this();
    const ctx::Ctx answering = r.answerContext();
    const AnswerOf which = answerOf(w, r);
    w.stream = [self, ex, answering, which, exec](http::BodyWriter& body) {
      return self->relayAnswer(ex, answering, which, exec, body);
    };
  }

 private:
  static bool isUpgrade(const Request& r) {
    if (r.headers.get("Upgrade").empty()) return false;
    for (const std::string& t : grafana::headerTokens(r.headers, "Connection")) {
      if (grafana::equalFold(t, "upgrade")) return true;
    }
    return false;
  }

  std::string requestHead(const Request& r, bool upgrading) const {
    std::string head = r.method + " " + grafana::escapePath(r.path);
    if (!r.rawQuery.empty()) head += "?" + r.rawQuery;
    head += " HTTP/1.1\r\n";
    head += "Host: " + r.host + "\r\n";
    const std::vector<std::string> connectionTokens = grafana::headerTokens(r.headers, "Connection");
    std::string forwardedFor;
    for (const auto& [name, value] : r.headers.all()) {
      if (hopByHop(name, connectionTokens)) continue;
      // The caller's credential is for this side alone.
      if (grafana::equalFold(name, "Authorization") && grafana::bearerCredential(value)) continue;
      if (grafana::equalFold(name, "Cookie")) {
        const std::string kept = grafana::withoutCookie(value, kOperatorCookie);
        if (!kept.empty()) appendField(head, name, kept);
        continue;
      }
      // Set below, or read by this side (the body's framing is ours).
      if (grafana::equalFold(name, "Host") || grafana::equalFold(name, "Content-Length") ||
          grafana::equalFold(name, "Expect") || grafana::equalFold(name, "X-Forwarded-Proto") ||
          grafana::equalFold(name, "X-Forwarded-Host") || grafana::equalFold(name, "X-Forwarded-Prefix"))
        continue;
      if (grafana::equalFold(name, "X-Forwarded-For")) {
        forwardedFor += forwardedFor.empty() ? value : ", " + value;
        continue;
      }
      appendField(head, name, value);
    }
    const std::string ip = grafana::clientIP(r.remoteAddr);
    appendField(head, "X-Forwarded-For", forwardedFor.empty() ? ip : forwardedFor + ", " + ip);
    std::string proto = r.headers.get("X-Forwarded-Proto");
    if (proto.empty()) proto = r.tls ? "https" : "http";
    appendField(head, "X-Forwarded-Proto", proto);
    appendField(head, "X-Forwarded-Host", r.host);
    appendField(head, "X-Forwarded-Prefix", prefix_);
    if (upgrading) {
      appendField(head, "Connection", "Upgrade");
      appendField(head, "Upgrade", r.headers.get("Upgrade"));
    }
    if (auto declared = r.body->declaredLength()) {
      if (*declared > 0 || r.headers.has("Content-Length")) appendField(head, "Content-Length", std::to_string(*declared));
    } else {
      appendField(head, "Transfer-Encoding", "chunked");
    }
    head += "\r\n";
    return head;
  }

  static void appendField(std::string& head, std::string_view name, std::string_view value) {
    head.append(name).append(": ");
    for (char ch : value) head.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    head.append("\r\n");
  }

  // The head, then the client's body as it arrives, re-framed in chunks when
  // it came without a length. "" on success, else why the upstream failed.
  // A client that fails mid-body throws (BodyError): its connection ends.
  static async::Task<std::string> send(Exchange& ex, Request& r, const std::string& head,
                                       std::optional<std::uint64_t> declared, std::uint64_t& bodySent) {
    boost::system::error_code ec;
    co_await asio::async_write(*ex.socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "write: " + ec.message();
    if (declared && *declared == 0) co_return "";
    std::string piece;
    for (;;) {
      piece.clear();
      const std::size_t n = co_await r.body->readSome(piece, kPieceBytes);
      if (n == 0) break;
      bodySent += n;
      std::string sizeLine;
      if (!declared) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%zx\r\n", n);
        sizeLine = hex;
      }
      std::array<asio::const_buffer, 3> buffers{asio::buffer(sizeLine), asio::buffer(piece),
                                                declared ? asio::const_buffer() : asio::buffer("\r\n", 2)};
      co_await asio::async_write(*ex.socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "write body: " + ec.message();
    }
    if (!declared) {
      co_await asio::async_write(*ex.socket, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "write body: " + ec.message();
    }
    co_return "";
  }

  // Reads the answer's header; interim answers other than 101 are passed
  // over. "" on success.
  static async::Task<std::string> readAnswerHead(Exchange& ex, bool head) {
    for (;;) {
      ex.parser.emplace();
      ex.parser->header_limit(kMaxAnswerHeaderBytes);
      ex.parser->body_limit(boost::none);
      if (head) ex.parser->skip(true);
      boost::system::error_code ec;
      co_await bhttp::async_read_header(*ex.socket, ex.buffer, *ex.parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return "read answer: " + ec.message();
      const unsigned status = ex.parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;
      co_return "";
    }
  }

  static http::Headers answerHeaders(const bhttp::response_parser<bhttp::buffer_body>::value_type& answer) {
    http::Headers h;
    for (const auto& field : answer) h.add(field.name_string(), field.value());
    return h;
  }

  // The answer's body, a piece at a time as the upstream sends it; the
  // connection goes back to the shelf when the exchange ended cleanly. The
  // answer cannot be changed any more: a failure ends the client's
  // connection without the answer's end, and the record names the cause
  // (the request's time, or the upstream), never the one for the other.
  async::Task<void> relayAnswer(std::shared_ptr<Exchange> ex, ctx::Ctx c, AnswerOf which,
                                asio::any_io_executor exec, http::BodyWriter& body) {
    {
      CloseOnCancel closer(c, exec, ex);
      auto& parser = *ex->parser;
      while (!parser.is_done()) {
        parser.get().body().data = ex->piece.data();
        parser.get().body().size = ex->piece.size();
        boost::system::error_code ec;
        co_await bhttp::async_read_some(*ex->socket, ex->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == bhttp::error::need_buffer) ec = {};
        // The read failed because the answer's time ended (its close of the
        // upstream connection), or because the upstream failed.
        if (ec) cutAnswer(s_.logger(), kProxyRecord, which, c->done() ? cutCause(c) : "read answer body: " + ec.message());
        const std::size_t n = ex->piece.size() - parser.get().body().size;
        if (n == 0) continue;
        try {
          co_await body.write(std::string_view(ex->piece.data(), n));
        } catch (...) {
          cutIfTimeRanOut(s_.logger(), kProxyRecord, which, c);
          throw;
        }
      }
    }
    if (ex->parser->get().keep_alive() && ex->buffer.size() == 0 && ex->socket->is_open() && !c->done())
      pool_.give(exec, std::move(ex->socket));
  }

  // Bytes both ways until either side closes; then both are closed, which
  // ends the other direction's wait.
  static async::Task<void> tunnel(std::shared_ptr<Exchange> ex, http::Tunnel& client) {
    using namespace asio::experimental::awaitable_operators;
    co_await (upstreamToClient(ex, client) && clientToUpstream(ex, client));
  }

  static async::Task<void> upstreamToClient(std::shared_ptr<Exchange> ex, http::Tunnel& client) {
    try {
      if (ex->buffer.size() > 0) {
        const std::string early(static_cast<const char*>(ex->buffer.data().data()), ex->buffer.size());
        ex->buffer.clear();
        co_await client.write(early);
      }
      for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await ex->socket->async_read_some(asio::buffer(ex->piece),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        co_await client.write(std::string_view(ex->piece.data(), n));
      }
    } catch (const std::exception&) {
      // The client is gone: nothing more to relay.
    }
    client.close();
    boost::system::error_code ignored;
    ex->socket->close(ignored);
  }

  static async::Task<void> clientToUpstream(std::shared_ptr<Exchange> ex, http::Tunnel& client) {
    std::string piece;
    try {
      for (;;) {
        piece.clear();
        const std::size_t n = co_await client.readSome(piece, kPieceBytes);
        if (n == 0) break;
        boost::system::error_code ec;
        co_await asio::async_write(*ex->socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    } catch (const std::exception&) {
      // The client is gone: nothing more to relay.
    }
    boost::system::error_code ignored;
    ex->socket->close(ignored);
    client.close();
  }

  Server& s_;
  const std::string prefix_;
  const grafana::Upstream upstream_;
  UpstreamPool pool_;
};

}  // namespace

bool grafanaAuthorized(const Server& s, const Request& r) {
  std::string presented = auth::TokenFromHeader(r);
  if (presented.empty()) presented = chains::cookieValue(r, kOperatorCookie);
  if (presented.empty()) return false;
  return auth::equalSecret(presented, s.cfg().GatewayToken);
}

Handler grafana::relayTo(Server& s, Upstream upstream) {
  auto proxy = std::make_shared<GrafanaProxy>(s, kGrafanaPrefix, std::move(upstream));
  return [proxy](Response& w, Request& r) { return proxy->serve(w, r); };
}

Handler adminGrafanaHandler(Server& s, const std::string&) {
  grafana::Upstream upstream;
  upstream.host = s.outbound().GrafanaHost;
  upstream.port = s.outbound().GrafanaPort;
  return grafana::relayTo(s, std::move(upstream));
}

}  // namespace quorvel::api::telemetry
