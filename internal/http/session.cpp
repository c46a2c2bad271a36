#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/async/async.h"
#include "internal/http/connection.h"
#include "internal/http/diagnostics.h"
#include "internal/http/request_parser.h"
#include "internal/http/response_head.h"
#include "internal/text/ascii.h"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using text::equalFold;

// After an answer that ends the connection, read and drop what the client
// still sends for a moment, so that closing doesn't reset the connection
// before the client has read the answer.
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// A body its handler left unread is read and dropped after the answer when
// at most this much of it remains, which keeps the connection; a larger
// rest costs the connection instead of the time to read it.
constexpr std::size_t kDrainBytes = 256 << 10;
// Reads take what the socket has, from a small start up to this much at a
// time; the read buffer grows with the data it must hold (a large header)
// and is given back after each request.
constexpr std::size_t kMinRead = 4 << 10;
constexpr std::size_t kMaxRead = 64 << 10;
// A TLS connection waits for its next request, or its end, with a read of
// this size.
constexpr std::size_t kPeekBytes = 4 << 10;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The request's time. Each request has two contexts, both ended by the
// connection's one timer, by the client going away and by the connection's
// close:
//   - Request::ctx ends kAnswerReserve before the write deadline (at most an
//     eighth of the write limit), so that a handler whose waits end with it
//     (a statement on a database that stopped answering, a pool with no
//     connection to give, a program it runs) still has the time to write
//     its failure answer: its client gets a status line rather than a cut
//     connection;
//   - Request::answerCtx ends at the write deadline itself: an answer whose
//     head is out has no failure left to write, and a relay streams on
//     under it to the write limit.
// extendWriteDeadline moves both ends, and their deadline(), together.
constexpr Clock::duration kAnswerReserve = std::chrono::seconds(2);

Clock::duration answerReserve(Clock::duration writeLimit) { return std::min(kAnswerReserve, writeLimit / 8); }

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool validHostByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHost(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return validHostByte(static_cast<unsigned char>(c)); });
}

// Splits the request-target into the raw path and query. Origin form
// ("/p?q"), absolute form ("http://host/p?q", whose host then names the
// request's host), "*", and the authority form of CONNECT.
bool parseTarget(std::string_view method, std::string_view target, std::string& rawPath,
                 std::string& rawQuery, std::string& urlHost) {
  if (target.empty()) return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  if (target == "*") {
    rawPath = "*";
    return true;
  }
  if (method == "CONNECT" && target.front() != '/') {
    urlHost = std::string(target);
    return true;
  }
  if (target.front() != '/') {
    auto sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    for (char c : target.substr(0, sep))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    auto rest = target.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    auto authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    urlHost = std::string(authority);
    target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  auto q = target.find('?');
  rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) rawQuery = std::string(target.substr(q + 1));
  return true;
}

// Whether a request line the parser refused names an HTTP version other than
// 1.0 and 1.1 in an otherwise proper form ("GET / HTTP/2.0"), which earns a
// 505 rather than a 400.
bool otherHttpVersion(std::string_view data) {
  auto eol = data.find("\r\n");
  if (eol == std::string_view::npos) return false;
  std::string_view line = data.substr(0, eol);
  auto sp = line.rfind(' ');
  if (sp == std::string_view::npos || line.find(' ') == sp) return false;
  std::string_view version = line.substr(sp + 1);
  if (version.substr(0, 5) != "HTTP/") return false;
  version.remove_prefix(5);
  auto dot = version.find('.');
  if (dot == std::string_view::npos || !allDigits(version.substr(0, dot)) || !allDigits(version.substr(dot + 1)))
    return false;
  return version != "1.0" && version != "1.1";
}

std::string peerCommonName(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(cert);
  int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (idx >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return cn;
}

// The text a fault that escaped a handler or its answer stream is reported
// with. A BodyError is the client's side of the connection failing, and an
// AnswerCut a stream that recorded its own cause: nothing to report, so the
// text is empty and quiet is set.
std::string faultText(std::exception_ptr e, bool& quiet) {
  try {
    std::rethrow_exception(e);
  } catch (const BodyError&) {
    quiet = true;
    return "";
  } catch (const AnswerCut&) {
    quiet = true;
    return "";
  } catch (const std::exception& ex) {
    return *ex.what() ? ex.what() : "exception";
  } catch (...) {
    return "unknown exception";
  }
}

// The request body as handlers see it. It reads through its connection for
// as long as the request lasts; a handler that keeps it longer gets an
// error, not a read of the next request.
class ConnBody : public BodyReader {
 public:
  ConnBody(Conn* conn, std::optional<std::uint64_t> declared) : conn_(conn), declared_(declared) {}
  async::Task<std::size_t> readSome(std::string& out, std::size_t max) override {
    Conn* conn = conn_;
    if (!conn) throw BodyError("http: body read after the request ended");
    co_return co_await conn->readBody(out, max);
  }
  std::optional<std::uint64_t> declaredLength() const override { return declared_; }
  void detach() { conn_ = nullptr; }

 private:
  Conn* conn_;
  std::optional<std::uint64_t> declared_;
};

class ConnWriter : public BodyWriter {
 public:
  explicit ConnWriter(Conn* conn) : conn_(conn) {}
  async::Task<void> write(std::string_view bytes) override {
    Conn* conn = conn_;
    if (!conn) throw std::logic_error("http: answer written after its stream ended");
    co_await conn->writeStream(bytes, false);
  }
  async::Task<void> writeLast(std::string_view bytes) override {
    Conn* conn = conn_;
    if (!conn) throw std::logic_error("http: answer written after its stream ended");
    co_await conn->writeStream(bytes, true);
  }
  void detach() { conn_ = nullptr; }

 private:
  Conn* conn_;
};

class ConnTunnel : public Tunnel {
 public:
  explicit ConnTunnel(Conn* conn) : conn_(conn) {}
  async::Task<std::size_t> readSome(std::string& out, std::size_t max) override {
    Conn* conn = conn_;
    if (!conn) co_return 0;
    co_return co_await conn->tunnelRead(out, max);
  }
  async::Task<void> write(std::string_view bytes) override {
    Conn* conn = conn_;
    if (!conn) throw std::runtime_error("http: tunnel written after it ended");
    co_await conn->tunnelWrite(bytes);
  }
  void close() override {
    if (conn_) conn_->closeNow();
  }
  void detach() { conn_ = nullptr; }

 private:
  Conn* conn_;
};

// An answer being streamed.
struct StreamState {
  const Response* res = nullptr;
  bool keepAlive = true;
  // What keepAlive would be with the length known: for a stream whose first
  // write is its last.
  bool keepAliveWithLength = true;
  bool chunked = false;
  std::optional<std::uint64_t> declared;  // the handler's Content-Length
  bool headSent = false;
  std::uint64_t written = 0;
  std::string failure;  // set once a write failed; the stream must stop
};

// One connection, served by one coroutine on one loop. Exactly one request
// is in flight at a time: the next pipelined request is parsed only after the
// answer to the previous one has been written, so answers leave in order and
// a connection holds at most one request, one answer and a small read-ahead.
template <class Stream>
class Session : public Conn {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(std::shared_ptr<Shared> shared, tcp::socket socket, std::string remote)
      : shared_(std::move(shared)),
        stream_(makeStream(std::move(socket))),
        timer_(stream_.get_executor()),
        readTimer_(stream_.get_executor()),
        watchDone_(stream_.get_executor(), Clock::time_point::max()),
        remote_(std::move(remote)),
        buffer_(shared_->limits.maxHeaderBytes + kMaxRead) {
    std::lock_guard lock(shared_->mu);
    ++shared_->live;
  }

  ~Session() override {
    endRequestContexts(ctx::kCanceled);
    shared_->forget(this);
    {
      std::lock_guard lock(shared_->mu);
      --shared_->live;
    }
    shared_->changed.notify_all();
  }

  void start() override { asio::co_spawn(stream_.get_executor(), run(self()), ignoreOutcome); }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void closeIfIdle() override {
    if (closed_) return;
    auto p = phase.load();
    if (p == Phase::idle || (p == Phase::fresh && Clock::now() - created > kFreshGrace)) closeNow();
  }

  void closeNow() override {
    if (closed_) return;
    closed_ = true;
    phase = Phase::closed;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    timer_.cancel();
    readTimer_.cancel();
    endRequestContexts(ctx::kCanceled);
    shared_->forget(this);
  }

  async::Task<std::size_t> readBody(std::string& out, std::size_t max) override {
    if (!bodyFailure_.empty()) throw BodyError(bodyFailure_);
    if (!parser_ || parser_->is_done() || max == 0) co_return 0;
    if (expectContinue_ && !continueSent_) {
      // The client holds the body back until asked; once the answer has
      // begun it is too late to ask.
      if (answerStarted_) failBody("http: body read after the answer began");
      continueSent_ = true;
      boost::system::error_code ec;
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) failBody("http: " + errorText(ec));
    }
    co_return co_await readBodySome(out, max);
  }

  async::Task<std::size_t> tunnelRead(std::string& out, std::size_t max) override {
    if constexpr (kTls) {
      // A watch left from the request reads into the buffer: its bytes
      // come first.
      if (watching_) co_await watcherEnded();
    }
    if (max == 0) co_return 0;
    if (buffer_.size() > 0) {
      const std::size_t n = std::min(max, buffer_.size());
      out.append(static_cast<const char*>(buffer_.data().data()), n);
      buffer_.consume(n);
      co_return n;
    }
    if (closed_) co_return 0;
    const std::size_t old = out.size();
    out.resize(old + max);
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(asio::buffer(out.data() + old, max),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    out.resize(old + n);
    co_return ec ? 0 : n;
  }

  async::Task<void> tunnelWrite(std::string_view bytes) override {
    if (closed_) throw std::runtime_error("http: connection closed");
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw std::runtime_error("http: " + errorText(ec));
  }

  async::Task<void> writeStream(std::string_view bytes, bool last) override {
    StreamState* st = streaming_;
    if (!st) throw std::logic_error("http: answer written after its stream ended");
    if (!st->failure.empty()) throw std::runtime_error(st->failure);
    if (last && !st->headSent && !st->declared) {
      // The whole answer is here: its length is known after all.
      st->declared = bytes.size();
      st->chunked = false;
      st->keepAlive = st->keepAliveWithLength;
    }
    if (closed_) failStream(*st, "http: connection closed");
    if (Clock::now() >= writeDeadline_) {
      // Ahead of the timer, which would end them the same way.
      endRequestContexts(ctx::kDeadlineExceeded);
      failStream(*st, "http: write deadline exceeded");
    }
    if (st->declared && bytes.size() > *st->declared - st->written)
      failStream(*st, "http: wrote more than the declared Content-Length");
    if (bytes.empty() && st->headSent) co_return;
    std::string head;
    if (!st->headSent) {
      std::string length = st->declared ? std::to_string(*st->declared) : std::string();
      head = responseHead(*st->res, version_, st->keepAlive, length, st->chunked, bytes);
    }
    std::string sizeLine;
    bool chunk = st->chunked && !bytes.empty();
    if (chunk) {
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx\r\n", bytes.size());
      sizeLine = hex;
    }
    std::array<asio::const_buffer, 4> buffers{asio::buffer(head), asio::buffer(sizeLine),
                                              asio::buffer(bytes.data(), bytes.size()),
                                              chunk ? asio::buffer("\r\n", 2) : asio::const_buffer()};
    st->headSent = true;
    boost::system::error_code ec;
    co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) failStream(*st, "http: " + (timedOut_ ? std::string("i/o timeout") : errorText(ec)));
    st->written += bytes.size();
  }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  Stream makeStream(tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *shared_->tls);
    } else {
      return socket;
    }
  }

  // Any failure ends this connection only.
  static async::Task<void> run(std::shared_ptr<Session> self) {
    try {
      co_await self->serve();
    } catch (const std::exception& e) {
      if (!self->closed_) report("http: connection from " + self->remote_ + " failed: " + e.what());
    } catch (...) {
      if (!self->closed_) report("http: connection from " + self->remote_ + " failed");
    }
    self->closeNow();
  }

  // One deadline per connection at a time; reaching it closes the
  // connection, which ends whatever operation is pending. Each request moves
  // the deadline several times, mostly later (write limit, then idle limit):
  // a later one only replaces the recorded deadline, and the timer, once it
  // fires at the earlier time, waits on for the rest. So a busy connection
  // touches its loop's timer queue (and the kernel's timer) about once per
  // write limit, not several times per request.
  // The same timer also ends the request's context at its own deadline,
  // which comes a moment before the write deadline.
  void arm(Clock::time_point deadline) {
    // Once closed, nothing is pending that a deadline could end, and a wait
    // would keep the connection object alive until it expired.
    if (closed_) return;
    deadline_ = deadline;
    wakeBy(nextWake());
  }

  // When the timer must fire next: at the connection's deadline, or earlier
  // while a request's context is still to be ended.
  Clock::time_point nextWake() const {
    if (reqCtx_ && !reqCtx_->done()) return std::min(deadline_, ctxDeadline_);
    return deadline_;
  }

  void wakeBy(Clock::time_point at) {
    if (timerArmed_ && timerExpiry_ <= at) return;
    timerArmed_ = true;
    timerExpiry_ = at;
    auto gen = ++timerGen_;
    timer_.expires_at(at);
    timer_.async_wait([self = self(), gen](const boost::system::error_code& ec) { self->onTimer(ec, gen); });
  }

  void onTimer(const boost::system::error_code& ec, std::uint64_t gen) {
    // Replaced by an earlier deadline, or the connection was closed.
    if (ec || gen != timerGen_) return;
    timerArmed_ = false;
    if (closed_) return;
    const auto now = Clock::now();
    // The request's context has no timer of its own: this one ends it, and
    // the connection stays for the answer its end brings.
    if (reqCtx_ && now >= ctxDeadline_) reqCtx_->cancel(ctx::kDeadlineExceeded);
    if (now < deadline_) {
      wakeBy(nextWake());
      return;
    }
    timedOut_ = true;
    if (now >= writeDeadline_) endRequestContexts(ctx::kDeadlineExceeded);
    closeNow();
  }

  void setPhase(Phase p) {
    phase = p;
    // A shutdown waits for connections to turn idle.
    if (p == Phase::idle && shared_->shuttingDown) shared_->wake();
  }

  async::Task<void> serve() {
    const auto& l = shared_->limits;
    t0_ = Clock::now();
    if constexpr (kTls) {
      arm(t0_ + std::min({l.readHeader, l.readRequest, l.write}));
      boost::system::error_code ec;
      co_await stream_.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!shared_->closed) {
          std::string why = timedOut_ ? "i/o timeout" : errorText(ec);
          report("http: TLS handshake error from " + remote_ + ": " + why);
        }
        co_return;
      }
      peerCN_ = peerCommonName(stream_.native_handle());
      t0_ = Clock::now();
    }
    for (;;) {
      if (!first_ && shared_->shuttingDown) co_return;
      if (buffer_.size() == 0) {
        // Wait for the first byte of the next request, holding no buffer
        // while the connection is idle.
        if (first_) {
          arm(t0_ + std::min(l.readHeader, l.readRequest));
        } else {
          setPhase(Phase::idle);
          arm(Clock::now() + l.idle);
        }
        if constexpr (kTls) {
          if (watching_) {
            co_await watcherEnded();
          } else {
            buffer_.shrink_to_fit();
            co_await watchPeer();
          }
          if (closed_ || peerGone_) co_return;
        } else {
          // The first bytes of the next request land in a small buffer of
          // the connection's own, so an idle connection holds no read
          // buffer. A read, not a wait for readability: the event loop
          // queues it without a system call when the last read emptied the
          // socket. A watch the last request left pending ends by itself.
          buffer_.shrink_to_fit();
          boost::system::error_code ec;
          std::size_t n = co_await stream_.async_read_some(asio::buffer(firstBytes_),
                                                           asio::redirect_error(asio::use_awaitable, ec));
          if (ec || closed_) co_return;
          auto room = buffer_.prepare(n);
          std::memcpy(room.data(), firstBytes_.data(), n);
          buffer_.commit(n);
        }
      }
      setPhase(Phase::active);
      if (!first_) t0_ = Clock::now();
      first_ = false;
      if (!co_await serveRequest()) co_return;
    }
  }

  // Reads, handles and answers one request; false when the connection ends.
  async::Task<bool> serveRequest() {
    const auto& l = shared_->limits;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(l.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    headerBytes_ = 0;
    bodyFailure_.clear();
    expectContinue_ = continueSent_ = answerStarted_ = peerGone_ = false;
    ++requestGen_;

    auto ec = co_await readHeader(t0_ + std::min(l.readHeader, l.readRequest));
    if (ec) {
      co_await refuseUnreadable(ec);
      co_return false;
    }
    auto headerDone = Clock::now();
    writeDeadline_ = headerDone + l.write;
    readDeadline_ = t0_ + l.readRequest;
    arm(writeDeadline_);

    RequestParser& p = *parser_;
    // Body reads take as much as each read has room for in one go.
    p.eager(true);
    version_ = p.version;
    if (version_ != 10 && version_ != 11) {
      co_await refuse(505, "HTTP Version Not Supported");
      co_return false;
    }
    // Framing must be unambiguous to every hop in front of us: one body
    // length, from exactly one source, or the request is refused whole.
    std::vector<std::string_view> codings;
    bool hasTE = false;
    for (const auto& [name, value] : p.headers.all()) {
      if (!equalFold(name, "Transfer-Encoding")) continue;
      hasTE = true;
      std::string_view v = value;
      while (true) {
        auto comma = v.find(',');
        codings.push_back(text::trimBlanks(v.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (hasTE && (p.headers.has("Content-Length") || version_ == 10 || codings.size() != 1 ||
                  !equalFold(codings[0], "chunked"))) {
      co_await refuse(400, "Bad Request");
      co_return false;
    }

    auto hosts = p.headers.values("Host");
    if (hosts.size() > 1) {
      co_await refuse(400, "Bad Request", "too many Host headers");
      co_return false;
    }
    if (hosts.empty() && version_ >= 11 && p.method != "CONNECT") {
      co_await refuse(400, "Bad Request", "missing required Host header");
      co_return false;
    }
    std::string hostHeader = hosts.empty() ? std::string() : hosts[0];
    if (!validHost(hostHeader)) {
      co_await refuse(400, "Bad Request", "malformed Host header");
      co_return false;
    }

    Request req;
    req.method = p.method;
    req.target = p.target;
    if (!parseTarget(req.method, req.target, req.rawPath, req.rawQuery, req.host) ||
        !unescapePath(req.rawPath, req.path)) {
      co_await refuse(400, "Bad Request");
      co_return false;
    }
    if (req.host.empty()) req.host = hostHeader;
    bool keepAlive = p.keep_alive();
    if (p.headers.has("Expect") && version_ >= 11) {
      if (!equalFold(p.headers.get("Expect"), "100-continue")) {
        co_await refuse(417, "Expectation Failed");
        co_return false;
      }
      expectContinue_ = !p.is_done();
    }

    req.version = version_;
    req.headers = std::move(p.headers);
    std::optional<std::uint64_t> declared;
    if (!p.chunked()) declared = p.content_length().value_or(0);
    auto body = std::make_shared<ConnBody>(this, declared);
    req.body = body;
    req.remoteAddr = remote_;
    req.tls = kTls;
    req.tlsPeerCommonName = peerCN_;
    const Clock::duration reserve = answerReserve(l.write);
    ctxDeadline_ = writeDeadline_ - reserve;
    req.ctx = ctx::Context::withOwnedDeadline(ctxDeadline_);
    req.answerCtx = ctx::Context::withOwnedDeadline(writeDeadline_);
    req.stopping = shared_->stopping;
    reqCtx_ = req.ctx;
    answerCtx_ = req.answerCtx;
    wakeBy(nextWake());
    // The handler runs on this connection's loop, and only while its request
    // is served: the deadline it moves is this request's, and its contexts'
    // ends move with it.
    req.writeDeadlineMover = [this, reserve](Clock::time_point at) {
      if (closed_ || at <= writeDeadline_) return;
      writeDeadline_ = at;
      ctxDeadline_ = at - reserve;
      if (reqCtx_) reqCtx_->moveOwnedDeadline(ctxDeadline_);
      if (answerCtx_) answerCtx_->moveOwnedDeadline(writeDeadline_);
      arm(writeDeadline_);
    };

    requestLive_ = true;
    if (p.is_done() && buffer_.size() == 0) startWatcher();
    Response res;
    bool keep = co_await answer(req, res, keepAlive);
    requestLive_ = false;
    body->detach();
    endRequestContexts(ctx::kCanceled);
    reqCtx_.reset();
    answerCtx_.reset();
    parser_.reset();
    co_return keep;
  }

  // Runs the handler and writes its answer; false when the connection ends.
  async::Task<bool> answer(Request& req, Response& res, bool keepAlive) {
    std::string fault;
    bool bodyFault = false;
    if (req.target == "*" && req.method == "OPTIONS") {
      res.headers.set("Content-Length", "0");
    } else {
      try {
        handlerRunning_ = true;
        co_await shared_->handler(res, req);
        handlerRunning_ = false;
        if (res.status < 100 || res.status > 999) fault = "invalid WriteHeader code " + std::to_string(res.status);
      } catch (...) {
        handlerRunning_ = false;
        fault = faultText(std::current_exception(), bodyFault);
      }
    }
    if (!fault.empty()) {
      report("http: panic serving " + remote_ + ": " + fault);
      co_return false;
    }
    if (bodyFault || closed_ || Clock::now() >= writeDeadline_) co_return false;
    if (res.status == 101 && res.upgrade) {
      co_await tunnelAnswer(res);
      co_return false;
    }

    keepAlive = keepAlive && !peerGone_ && !shared_->shuttingDown && !handlerCloses(res);
    if (keepAlive && !co_await settleBody()) keepAlive = false;
    if (closed_) co_return false;
    answerStarted_ = true;
    bool head = req.method == "HEAD";
    // Not a ?: with co_await in both arms: g++ 12 can destroy such an arm's
    // temporaries twice.
    bool written = false;
    if (res.stream) {
      written = co_await writeStreamed(req, res, head, keepAlive);
    } else {
      written = co_await writeBuffered(res, head, keepAlive);
    }
    if (!written || closed_) co_return false;
    if (!keepAlive) {
      co_await linger();
      co_return false;
    }
    co_return true;
  }

  // A switch of protocols: the head, then the connection is the handler's
  // until its function returns; the connection ends after it.
  async::Task<void> tunnelAnswer(Response& res) {
    answerStarted_ = true;
    std::string head = responseHead(res, version_, true, "", false, {});
    head.insert(head.size() - 2, "Connection: Upgrade\r\n");
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return;
    writeDeadline_ = Clock::time_point::max();
    arm(Clock::time_point::max());
    ConnTunnel tunnel(this);
    std::string fault;
    bool quiet = false;
    try {
      co_await res.upgrade(tunnel);
    } catch (...) {
      fault = faultText(std::current_exception(), quiet);
    }
    tunnel.detach();
    if (!fault.empty() && !closed_) report("http: panic serving " + remote_ + ": " + fault);
  }

  // Reads what the handler left of the body when that is little; false when
  // the connection cannot carry another request.
  async::Task<bool> settleBody() {
    if (!bodyFailure_.empty()) co_return false;
    if (!parser_ || parser_->is_done()) co_return true;
    // Asked for nothing, the client is still holding its body back.
    if (expectContinue_ && !continueSent_) co_return false;
    if (auto rest = parser_->content_length_remaining(); rest && *rest > kDrainBytes) co_return false;
    std::string scratch;
    std::size_t drained = 0;
    try {
      // One byte past the bound tells a rest that is too long from one that
      // ends right at it.
      while (drained <= kDrainBytes) {
        scratch.clear();
        std::size_t n = co_await readBodySome(scratch, std::min(kMaxRead, kDrainBytes + 1 - drained));
        if (n == 0) co_return true;
        drained += n;
      }
    } catch (const BodyError&) {
    }
    co_return false;
  }

  async::Task<bool> writeBuffered(Response& res, bool head, bool keepAlive) {
    bool bodyAllowed = bodyAllowedFor(res.status);
    std::string length;
    if (bodyAllowed) {
      if (!head) {
        length = std::to_string(res.body.size());
      } else if (length = handlerLength(res); length.empty() && !res.body.empty()) {
        length = std::to_string(res.body.size());
      }
    }
    std::string text = responseHead(res, version_, keepAlive, length, false,
                                    bodyAllowed ? std::string_view(res.body) : std::string_view());
    std::array<asio::const_buffer, 2> buffers{asio::buffer(text),
                                              bodyAllowed && !head ? asio::buffer(res.body) : asio::const_buffer()};
    boost::system::error_code ec;
    co_await asio::async_write(stream_, buffers, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  async::Task<bool> writeStreamed(const Request& req, Response& res, bool head, bool& keepAlive) {
    bool bodyAllowed = bodyAllowedFor(res.status);
    if (!bodyAllowed || head) {
      // The stream has nothing to say: no body goes with this answer.
      std::string text = responseHead(res, version_, keepAlive, bodyAllowed ? handlerLength(res) : "", false, {});
      boost::system::error_code ec;
      co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    StreamState st;
    st.res = &res;
    std::uint64_t declared = 0;
    if (std::string cl = handlerLength(res);
        !cl.empty() && std::from_chars(cl.data(), cl.data() + cl.size(), declared).ec == std::errc()) {
      st.declared = declared;
    } else if (version_ >= 11) {
      st.chunked = true;
    }
    // An HTTP/1.0 client learns the end of an answer of unknown length from
    // the end of the connection.
    st.keepAlive = keepAlive && (st.declared || st.chunked);
    st.keepAliveWithLength = keepAlive;

    ConnWriter writer(this);
    streaming_ = &st;
    std::string fault;
    bool quiet = false;
    // The stream may wait on other things than the client: it is watched as
    // the handler is.
    handlerRunning_ = true;
    if (parser_ && parser_->is_done() && buffer_.size() == 0) startWatcher();
    try {
      co_await res.stream(writer);
    } catch (...) {
      fault = faultText(std::current_exception(), quiet);
    }
    handlerRunning_ = false;
    streaming_ = nullptr;
    writer.detach();
    // An answer cut after its head went out, for a cause its stream did not
    // record itself (a fault, or the write limit), is reported naming the
    // request: its client saw the connection end mid-answer.
    auto cut = [&](const std::string& why) {
      report("http: answer to " + req.method + " " + req.path + " for " + remote_ + " cut: " + why);
    };
    if (!fault.empty() && st.failure.empty()) {
      if (st.headSent) {
        cut(fault);
      } else {
        report("http: panic serving " + remote_ + ": " + fault);
      }
    } else if (st.headSent && !quiet && answerCtx_ && answerCtx_->done() &&
               answerCtx_->err() == ctx::kDeadlineExceeded) {
      cut("write deadline exceeded");
    }
    if (quiet || !fault.empty() || !st.failure.empty() || closed_) co_return false;

    boost::system::error_code ec;
    if (!st.headSent) {
      // Nothing written: an empty answer, whose length is known after all.
      if (st.declared && *st.declared != 0) co_return false;
      std::string text = responseHead(res, version_, keepAlive, "0", false, {});
      co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }
    keepAlive = st.keepAlive;
    if (st.chunked) {
      co_await asio::async_write(stream_, asio::buffer("0\r\n\r\n", 5), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    // A stream that wrote less than it declared leaves the client waiting
    // for the rest: only the end of the connection tells it.
    co_return !st.declared || st.written == *st.declared;
  }

  [[noreturn]] void failStream(StreamState& st, const std::string& why) {
    st.failure = why;
    throw std::runtime_error(why);
  }

  [[noreturn]] void failBody(const std::string& why) {
    bodyFailure_ = why;
    throw BodyError(why);
  }

  std::size_t readRoom() const {
    std::size_t want = std::clamp(buffer_.size(), kMinRead, kMaxRead);
    return std::min(want, buffer_.max_size() - buffer_.size());
  }

  // Reads until the parser has the whole header. The limit counts every
  // byte of it, also those of fields already taken from the buffer. The
  // deadline is armed only once a read has to wait: a header already in the
  // socket (the usual case) is read without it.
  async::Task<boost::system::error_code> readHeader(Clock::time_point deadline) {
    const std::size_t limit = shared_->limits.maxHeaderBytes;
    bool armed = false;
    for (;;) {
      boost::system::error_code ec;
      if (buffer_.size() > 0) {
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        headerBytes_ += used;
        if (!ec && parser_->is_header_done()) co_return ec;
        if (ec && ec != bhttp::error::need_more) co_return ec;
      }
      if (headerBytes_ + buffer_.size() > limit) co_return bhttp::error::header_limit;
      std::size_t room = readRoom();
      if (room == 0) co_return bhttp::error::header_limit;
      if constexpr (!kTls) {
        // The socket is in non-blocking mode: this never waits.
        std::size_t n = stream_.read_some(buffer_.prepare(room), ec);
        if (!ec) {
          buffer_.commit(n);
          continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        ec.clear();
      }
      if (!armed) {
        arm(deadline);
        armed = true;
      }
      std::size_t n = co_await stream_.async_read_some(buffer_.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return ec;
      buffer_.commit(n);
    }
  }

  // Appends up to max next body bytes to out; 0 at the end of the body.
  async::Task<std::size_t> readBodySome(std::string& out, std::size_t max) {
    if (!bodyFailure_.empty()) throw BodyError(bodyFailure_);
    if (!parser_ || parser_->is_done() || max == 0) co_return 0;
    for (;;) {
      if (buffer_.size() > 0) {
        std::size_t before = out.size();
        parser_->sink = &out;
        parser_->room = max;
        boost::system::error_code ec;
        std::size_t used = parser_->put(buffer_.data(), ec);
        parser_->sink = nullptr;
        buffer_.consume(used);
        std::size_t got = out.size() - before;
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer)
          failBody("http: malformed request body: " + ec.message());
        if (parser_->is_done()) onBodyDone();
        if (got > 0 || parser_->is_done()) co_return got;
        // Framing only (a chunk header): go on with what is buffered.
        if (ec != bhttp::error::need_more && used > 0 && buffer_.size() > 0) continue;
      }
      co_await fillBody();
    }
  }

  // One read of body bytes into the buffer, under the request's read
  // deadline. The deadline cancels the read alone: the handler may still
  // answer.
  async::Task<void> fillBody() {
    if (closed_) failBody("http: connection closed");
    if (Clock::now() >= readDeadline_) failBody("http: request body read timeout");
    std::size_t room = readRoom();
    // A chunk trailer counts against the header limit and must fit the buffer.
    if (room == 0) failBody("http: request trailer too large");
    auto gen = ++readGen_;
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([self = self(), gen](const boost::system::error_code& ec) {
      if (!ec && gen == self->readGen_) self->readCancel_.emit(asio::cancellation_type::terminal);
    });
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(
        buffer_.prepare(room),
        asio::bind_cancellation_slot(readCancel_.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    ++readGen_;
    readTimer_.cancel();
    if (ec) {
      if (closed_) failBody("http: connection closed");
      if (ec == asio::error::operation_aborted) failBody("http: request body read timeout");
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) failBody("http: unexpected EOF");
      failBody("http: " + errorText(ec));
    }
    buffer_.commit(n);
  }

  void onBodyDone() {
    // With the body read, the connection is quiet until the client sends its
    // next request or goes away; watch for the latter.
    if (requestLive_ && buffer_.size() == 0) startWatcher();
  }

  void startWatcher() {
    if (closed_ || watchGen_ == requestGen_) return;
    watchGen_ = requestGen_;
    // Begun on the loop's next turn: a handler that answers without waiting
    // (most do) has returned by then, and there is nothing to watch for.
    asio::post(stream_.get_executor(), [self = self(), gen = requestGen_] { self->beginWatch(gen); });
  }

  void beginWatch(std::uint64_t gen) {
    if (gen != requestGen_ || closed_) return;
    if (!handlerRunning_) {
      // A stream that follows may still ask for a watch.
      watchGen_ = 0;
      return;
    }
    buffer_.shrink_to_fit();
    if constexpr (kTls) {
      if (watching_) return;
      watching_ = true;
      asio::co_spawn(stream_.get_executor(), watchUntilDone(self()), ignoreOutcome);
    } else {
      watchRequest(gen);
    }
  }

  // A plain connection is watched with a wait on its socket and a plain
  // completion handler: no coroutine per request. The wait may outlive its
  // request (the next request's bytes or the client's close end it) and then
  // does nothing.
  void watchRequest(std::uint64_t gen) {
    stream_.async_wait(tcp::socket::wait_read, [self = self(), gen](const boost::system::error_code& ec) {
      self->onRequestPeerEvent(ec, gen);
    });
  }

  void onRequestPeerEvent(const boost::system::error_code& ec, std::uint64_t gen) {
    if (gen != requestGen_ || !requestLive_ || closed_) return;
    if (!ec) {
      char c;
      ssize_t n = ::recv(stream_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      // More bytes: the client's next request, read once this one is answered.
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        watchRequest(gen);
        return;
      }
    }
    peerLeft();
  }

  static async::Task<void> watchUntilDone(std::shared_ptr<Session> self) {
    co_await self->watchPeer();
    self->watching_ = false;
    self->watchDone_.cancel();
  }

  async::Task<void> watcherEnded() {
    while (watching_) {
      boost::system::error_code ec;
      co_await watchDone_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // TLS: waits until the client sends more or goes away; the latter
  // cancels the request in progress. The connection must be read to tell its
  // closing alert from data; what arrives is kept for the next request.
  async::Task<void> watchPeer() {
    if (closed_) co_return;
    boost::system::error_code ec;
    std::size_t n =
        co_await stream_.async_read_some(buffer_.prepare(kPeekBytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      peerLeft();
      co_return;
    }
    buffer_.commit(n);
  }

  void peerLeft() {
    peerGone_ = true;
    endRequestContexts(ctx::kCanceled);
  }

  // Both contexts of the request in progress end, ctx first. answerCtx is
  // not ctx's parent (that would cost every request a callback): every
  // place that ends it ends ctx too.
  void endRequestContexts(const char* reason) {
    if (reqCtx_) reqCtx_->cancel(reason);
    if (answerCtx_) answerCtx_->cancel(reason);
  }

  // A request that could not be read whole: answered when that helps the
  // client, then the connection ends.
  async::Task<void> refuseUnreadable(const boost::system::error_code& ec) {
    if (timedOut_ || closed_) co_return;
    if (ec == bhttp::error::header_limit) {
      co_await refuse(431, "Request Header Fields Too Large");
      co_return;
    }
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::short_read)
      co_return;
    if (ec == bhttp::error::bad_version) {
      auto data = buffer_.data();
      if (otherHttpVersion(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
        co_await refuse(505, "HTTP Version Not Supported");
        co_return;
      }
    }
    co_await refuse(400, "Bad Request");
  }

  // Answers a request that no handler will see, then closes.
  async::Task<void> refuse(int status, std::string_view text, std::string_view detail = {}) {
    std::string words(text);
    if (!detail.empty()) words += ": " + std::string(detail);
    std::string out = plainAnswer(status, words);
    arm(Clock::now() + shared_->limits.write);
    boost::system::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return;
    co_await linger();
  }

  async::Task<void> linger() {
    if (closed_) co_return;
    auto& sock = beast::get_lowest_layer(stream_);
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    setPhase(Phase::active);
    arm(Clock::now() + kLingerTime);
    // A pending watch ends on the client's close, its data, or the deadline.
    if constexpr (kTls) co_await watcherEnded();
    std::vector<char> scratch(16 << 10);
    std::size_t total = 0;
    while (!closed_ && total < kLingerBytes) {
      std::size_t n = co_await sock.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      total += n;
    }
  }

  std::shared_ptr<Shared> shared_;
  Stream stream_;
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  bool timerArmed_ = false;
  Clock::time_point timerExpiry_;  // what the timer waits for
  Clock::time_point deadline_;     // what it enforces; never before timerExpiry_
  asio::steady_timer readTimer_;
  asio::cancellation_signal readCancel_;
  std::uint64_t readGen_ = 0;
  // Cancelled when a watch started during a request ends.
  asio::steady_timer watchDone_;
  std::string remote_;
  std::string peerCN_;

  beast::flat_buffer buffer_;
  std::array<char, 512> firstBytes_;
  std::optional<RequestParser> parser_;
  std::size_t headerBytes_ = 0;

  // The request in progress.
  ctx::Ctx reqCtx_;
  ctx::Ctx answerCtx_;
  Clock::time_point ctxDeadline_;  // when reqCtx_ ends: a moment before writeDeadline_
  Clock::time_point t0_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  int version_ = 11;
  std::string bodyFailure_;  // once set, the body can no longer be read
  StreamState* streaming_ = nullptr;
  bool requestLive_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool answerStarted_ = false;

  bool first_ = true;
  // Requests served so far, and the one a watch was asked for.
  std::uint64_t requestGen_ = 0;
  std::uint64_t watchGen_ = 0;
  bool handlerRunning_ = false;  // the handler, or its answer's stream
  bool watching_ = false;  // TLS: a watch coroutine is running
  bool peerGone_ = false;
  bool timedOut_ = false;
  bool closed_ = false;
};

}  // namespace

void startConnection(const std::shared_ptr<Shared>& shared, tcp::socket socket) {
  boost::system::error_code err;
  auto remote = socket.remote_endpoint(err);
  if (err) return;
  socket.set_option(tcp::no_delay(true), err);
  socket.set_option(asio::socket_base::keep_alive(true), err);
  // Reads that would wait fail at once instead (see readHeader).
  socket.non_blocking(true, err);
  if (err) return;
  std::shared_ptr<Conn> conn;
  if (shared->tls) {
    conn = std::make_shared<Session<ssl::stream<tcp::socket>>>(shared, std::move(socket), formatRemote(remote));
  } else {
    conn = std::make_shared<Session<tcp::socket>>(shared, std::move(socket), formatRemote(remote));
  }
  {
    // Checked under the lock that close() and shutdown() scan under, so no
    // connection escapes them. A graceful shutdown still takes in what the
    // kernel had handed over: its client has sent, or is about to send, a
    // request, and gets the grace of a fresh connection to have it answered.
    std::lock_guard lock(shared->mu);
    if (shared->closed) return;
    shared->conns.emplace(conn.get(), conn);
  }
  conn->start();
}

}  // namespace quorvel::http
