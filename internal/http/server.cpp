#include "internal/http/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/text/ascii.h"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Diagnostics of the transport itself go to standard error as plain text,
// one line per write so concurrent reports don't interleave.
void report(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Error words as network error texts usually read: the C library's text
// with a lower-case first letter ("bind: address already in use").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return errnoText(ec.value());
  return ec.message();
}

using text::equalFold;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (equalFold(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Handlers run here, never on the I/O threads: a handler may block for as
// long as a long poll lasts without holding up any other connection. The
// pool grows on demand up to a bound (beyond it requests wait their turn)
// and threads that stay idle retire.
class HandlerPool {
 public:
  static HandlerPool& instance() {
    static HandlerPool* pool = new HandlerPool();  // lives with the process
    return *pool;
  }

  void submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size()) {
      // Woken after the unlock, the worker does not block at once on the
      // lock this thread still holds.
      lock.unlock();
      cv_.notify_one();
      return;
    }
    if (threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
  }

 private:
  static constexpr std::size_t kMaxThreads = 1024;
  static constexpr auto kIdleRetire = std::chrono::seconds(30);

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      ++idle_;
      bool woke = cv_.wait_for(lock, kIdleRetire, [this] { return !tasks_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// ---------------------------------------------------------------------------

class Conn;

// What the server and its connections share. Connections never own the
// io_context, so a connection parked in its queue cannot keep it alive.
struct Shared {
  HandlerFunc handler;
  Limits limits;
  std::shared_ptr<ssl::context> tls;
  std::weak_ptr<asio::io_context> ioc;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> closed{false};

  std::mutex mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  void forget(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // fresh: accepted, no request byte yet; active: a request is being read,
  // handled or answered; idle: kept alive between requests.
  enum class Phase { fresh, active, idle, closed };

  virtual ~Conn() = default;
  virtual void start() = 0;
  // Both run on the connection's own strand; post them there.
  virtual void closeNow() = 0;
  virtual void closeIfIdle() = 0;
  virtual asio::any_io_executor executor() = 0;

  std::atomic<Phase> phase{Phase::fresh};
  Clock::time_point created = Clock::now();
};

// A connection that has not sent its first request within this time counts
// as idle for a graceful shutdown.
constexpr auto kFreshGrace = std::chrono::seconds(5);
constexpr std::size_t kPeekBytes = 4096;
// After an answer that ends the connection, read and drop what the client
// still sends for a moment, so that closing doesn't reset the connection
// before the client has read the answer.
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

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

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The Content-Type of an answer whose handler named none, from its first bytes.
std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::string_view text = head;
  while (!text.empty() && std::string_view("\t\n\x0c\r ").find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  static const std::string_view kHtmlTags[] = {"<!doctype html", "<html", "<head", "<script", "<iframe",
                                               "<h1", "<div", "<font", "<table", "<a", "<style",
                                               "<title", "<b", "<body", "<br", "<p", "<!--"};
  for (auto tag : kHtmlTags) {
    if (text.size() > tag.size() && equalFold(text.substr(0, tag.size()), tag) &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
  if (head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "application/zip";
  if (head.substr(0, 3) == "\x1f\x8b\x08") return "application/x-gzip";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={} \t").find(static_cast<char>(c)) ==
                                     std::string_view::npos;
}

std::string statusLine(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  std::string reason = known == bhttp::status::unknown
                           ? "status code " + std::to_string(status)
                           : std::string(bhttp::obsolete_reason(known));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// A complete answer of the transport itself, for requests no handler sees;
// the status line keeps the standard reason, the body may add a detail.
std::string plainAnswer(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  return statusLine(status) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Serialises a handler's answer. The transport owns framing: body length,
// connection persistence; header values cannot break out of their line.
std::string serializeResponse(Response& res, bool head, int requestVersion, bool& keepAlive) {
  int status = res.status;
  bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
  std::string out = statusLine(status);
  bool hasDate = false, hasType = false;
  std::string handlerLength;
  for (const auto& [name, value] : res.headers.all()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); }))
      continue;
    if (equalFold(name, "Content-Length")) {
      handlerLength = value;
      continue;
    }
    if (equalFold(name, "Transfer-Encoding")) continue;
    if (equalFold(name, "Connection")) {
      if (hasToken(value, "close")) keepAlive = false;
      continue;
    }
    if (equalFold(name, "Date")) hasDate = true;
    if (equalFold(name, "Content-Type")) hasType = true;
    std::string clean = value;
    std::replace_if(clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += name + ": " + clean + "\r\n";
  }
  if (!hasDate) out += "Date: " + httpDate() + "\r\n";
  if (bodyAllowed && !hasType && !res.body.empty())
    out += "Content-Type: " + sniffContentType(res.body) + "\r\n";
  if (bodyAllowed) {
    if (!head) {
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    } else if (!handlerLength.empty() &&
               std::all_of(handlerLength.begin(), handlerLength.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out += "Content-Length: " + handlerLength + "\r\n";
    } else if (!res.body.empty()) {
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (requestVersion == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (bodyAllowed && !head) out += res.body;
  return out;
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

// One connection. Exactly one request is in flight at a time: the next
// pipelined request is parsed only after the answer to the previous one has
// been written, so answers leave in order and a connection holds at most one
// request, one answer and a small read-ahead.
template <class Stream>
class Session : public Conn {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Session(std::shared_ptr<Shared> shared, tcp::socket socket, std::string remote)
      : shared_(std::move(shared)),
        stream_(makeStream(std::move(socket))),
        timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        connCtx_(ctx::Context::withCancel(ctx::Context::background())) {}

  ~Session() override {
    connCtx_->cancel();
    shared_->forget(this);
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void start() override {
    t0_ = Clock::now();
    if constexpr (kTls) {
      const auto& l = shared_->limits;
      arm(t0_ + std::min({l.readHeader, l.readRequest, l.write}));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = self()](const boost::system::error_code& ec) { self->onHandshake(ec); });
    } else {
      readNext();
    }
  }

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
    connCtx_->cancel();
    shared_->forget(this);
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

  // One deadline per connection at a time; reaching it closes the
  // connection, which ends whatever operation is pending.
  void arm(Clock::time_point deadline) {
    auto gen = ++timerGen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = self(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->timerGen_ || self->closed_) return;
      self->timedOut_ = true;
      self->closeNow();
    });
  }

  void onHandshake(const boost::system::error_code& ec) {
    if (ec) {
      if (!shared_->closed) {
        std::string why = timedOut_ ? "i/o timeout" : errorText(ec);
        report("http: TLS handshake error from " + remote_ + ": " + why);
      }
      closeNow();
      return;
    }
    if constexpr (kTls) peerCN_ = peerCommonName(stream_.native_handle());
    t0_ = Clock::now();
    readNext();
  }

  // Waits for the first byte of the next request.
  void readNext() {
    if (closed_) return;
    if (!first_ && shared_->shuttingDown) {
      closeNow();
      return;
    }
    if (buffer_.size() > 0) {
      onFirstBytes();
      return;
    }
    const auto& l = shared_->limits;
    if (first_) {
      arm(t0_ + std::min(l.readHeader, l.readRequest));
    } else {
      phase = Phase::idle;
      arm(Clock::now() + l.idle);
    }
    if (!peekPending_) peek();
  }

  // A read of whatever comes next. Between requests it is the idle wait;
  // while a handler runs it notices a client that went away.
  void peek() {
    peekPending_ = true;
    stream_.async_read_some(buffer_.prepare(kPeekBytes),
                            [self = self()](const boost::system::error_code& ec, std::size_t n) {
                              self->onPeek(ec, n);
                            });
  }

  void onPeek(const boost::system::error_code& ec, std::size_t n) {
    peekPending_ = false;
    if (closed_) return;
    if (lingering_) {
      if (ec) return closeNow();
      return drain();
    }
    if (!ec) buffer_.commit(n);
    if (busy_) {
      if (ec) {
        peerGone_ = true;
        connCtx_->cancel();
      }
      return;
    }
    if (ec) {
      closeNow();
      return;
    }
    onFirstBytes();
  }

  void onFirstBytes() {
    phase = Phase::active;
    if (!first_) t0_ = Clock::now();
    first_ = false;
    const auto& l = shared_->limits;
    arm(t0_ + std::min(l.readHeader, l.readRequest));
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(l.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(l.maxBodyBytes);
    busy_ = true;
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](const boost::system::error_code& ec, std::size_t) {
                               self->onHeader(ec);
                             });
  }

  void onReadError(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return refuse(413, "Request Entity Too Large");
    bool quiet = timedOut_ || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                 ec == bhttp::error::short_read || ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category();
    if (quiet) return closeNow();
    refuse(400, "Bad Request");
  }

  void onHeader(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) return onReadError(ec);
    writeDeadline_ = Clock::now() + shared_->limits.write;
    const auto& h = parser_->get();
    version_ = static_cast<int>(h.version());
    if (version_ != 10 && version_ != 11) return refuse(505, "HTTP Version Not Supported");

    // Framing must be unambiguous to every hop in front of us: one body
    // length, from exactly one source, or the request is refused whole.
    std::vector<std::string_view> codings;
    bool hasTE = false;
    for (const auto& f : h) {
      if (!equalFold(f.name_string(), "Transfer-Encoding")) continue;
      hasTE = true;
      std::string_view v = f.value();
      while (true) {
        auto comma = v.find(',');
        codings.push_back(trim(v.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (hasTE) {
      if (h.count(bhttp::field::content_length) > 0) return refuse(400, "Bad Request");
      if (version_ == 10) return refuse(400, "Bad Request");
      if (codings.size() != 1 || !equalFold(codings[0], "chunked")) return refuse(400, "Bad Request");
    }

    auto hosts = h.count(bhttp::field::host);
    if (hosts > 1) return refuse(400, "Bad Request", "too many Host headers");
    std::string method(h.method_string());
    if (hosts == 0 && version_ >= 11 && method != "CONNECT")
      return refuse(400, "Bad Request", "missing required Host header");
    std::string hostHeader = hosts ? std::string(h[bhttp::field::host]) : std::string();
    if (!validHost(hostHeader)) return refuse(400, "Bad Request", "malformed Host header");

    request_ = Request{};
    request_.method = method;
    request_.target = std::string(h.target());
    if (!parseTarget(method, request_.target, request_.rawPath, request_.rawQuery, request_.host) ||
        !unescapePath(request_.rawPath, request_.path))
      return refuse(400, "Bad Request");
    if (request_.host.empty()) request_.host = hostHeader;
    keepAlive_ = h.keep_alive();

    bool needContinue = false;
    if (auto it = h.find(bhttp::field::expect); it != h.end() && version_ >= 11) {
      if (!equalFold(it->value(), "100-continue")) return refuse(417, "Expectation Failed");
      needContinue = !parser_->is_done();
    }

    if (parser_->is_done()) return onBody({});
    arm(t0_ + shared_->limits.readRequest);
    if (needContinue) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(out_),
                        [self = self()](const boost::system::error_code& ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = self()](const boost::system::error_code& ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(const boost::system::error_code& ec) {
    if (closed_) return;
    if (ec) return onReadError(ec);
    auto message = parser_->release();
    parser_.reset();
    for (const auto& f : message) request_.headers.add(f.name_string(), f.value());
    request_.body = std::move(message.body());
    request_.version = version_;
    request_.remoteAddr = remote_;
    request_.tls = kTls;
    request_.tlsPeerCommonName = peerCN_;
    request_.ctx = ctx::Context::withCancel(connCtx_);
    method_ = request_.method;

    if (request_.target == "*" && request_.method == "OPTIONS") {
      Response res;
      res.headers.set("Content-Length", "0");
      return onHandled(std::move(res), "");
    }
    dispatch();
  }

  void dispatch() {
    auto ioc = shared_->ioc.lock();
    if (!ioc) return closeNow();
    arm(writeDeadline_);
    if (buffer_.size() == 0 && !peekPending_) peek();
    HandlerPool::instance().submit(
        [self = self(), ioc = std::move(ioc), request = std::move(request_)]() mutable {
          Response res;
          std::string fault;
          try {
            self->shared_->handler(res, request);
            if (res.status < 100 || res.status > 999)
              fault = "invalid WriteHeader code " + std::to_string(res.status);
          } catch (const std::exception& e) {
            fault = e.what();
            if (fault.empty()) fault = "exception";
          } catch (...) {
            fault = "unknown exception";
          }
          request.ctx->cancel();
          if (!fault.empty()) report("http: panic serving " + self->remote_ + ": " + fault);
          auto exec = self->stream_.get_executor();
          asio::post(exec, [self = std::move(self), res = std::move(res), fault = std::move(fault)]() mutable {
            self->onHandled(std::move(res), fault);
          });
        });
  }

  void onHandled(Response res, const std::string& fault) {
    if (closed_) return;
    if (!fault.empty() || Clock::now() >= writeDeadline_) return closeNow();
    bool keepAlive = keepAlive_ && !peerGone_ && !shared_->shuttingDown;
    out_ = serializeResponse(res, method_ == "HEAD", version_, keepAlive);
    keepAlive_ = keepAlive;
    asio::async_write(stream_, asio::buffer(out_), [self = self()](const boost::system::error_code& ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(const boost::system::error_code& ec) {
    busy_ = false;
    if (closed_) return;
    if (ec) return closeNow();
    out_.clear();
    out_.shrink_to_fit();
    if (!keepAlive_) return linger();
    readNext();
  }

  // Answers a request that no handler will see, then closes.
  void refuse(int status, std::string_view text, std::string_view detail = {}) {
    std::string words(text);
    if (!detail.empty()) words += ": " + std::string(detail);
    out_ = plainAnswer(status, words);
    busy_ = true;
    arm(Clock::now() + shared_->limits.write);
    asio::async_write(stream_, asio::buffer(out_), [self = self()](const boost::system::error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->closeNow();
      self->linger();
    });
  }

  void linger() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    lingering_ = true;
    phase = Phase::active;
    arm(Clock::now() + kLingerTime);
    if (peekPending_) return;  // the pending read ends on the peer's close or the deadline
    drain();
  }

  void drain() {
    if (closed_) return;
    if (lingered_ >= kLingerBytes) return closeNow();
    drainBuf_.resize(16384);
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(drainBuf_), [self = self()](const boost::system::error_code& ec, std::size_t n) {
          if (self->closed_) return;
          if (ec) return self->closeNow();
          self->lingered_ += n;
          self->drain();
        });
  }

  std::shared_ptr<Shared> shared_;
  Stream stream_;
  asio::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  std::string remote_;
  std::string peerCN_;
  ctx::Ctx connCtx_;

  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  std::string method_;
  std::string out_;
  std::vector<char> drainBuf_;
  std::size_t lingered_ = 0;

  Clock::time_point t0_;
  Clock::time_point writeDeadline_;
  int version_ = 11;
  bool first_ = true;
  bool busy_ = false;  // a request is being read, handled or answered
  bool peekPending_ = false;
  bool peerGone_ = false;
  bool keepAlive_ = true;
  bool timedOut_ = false;
  bool lingering_ = false;
  bool closed_ = false;
};

struct ListenAddress {
  std::string error;
  tcp::endpoint endpoint;
  bool anyHost = false;
  std::string display;  // the address as the bind error names it
};

ListenAddress resolveListenAddress(const std::string& address) {
  ListenAddress out;
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) {
      out.error = "listen tcp: address " + address + ": missing ']' in address";
      return out;
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      out.error = "listen tcp: address " + address + ": missing port in address";
      return out;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
      out.error = "listen tcp: address " + address + ": missing port in address";
      return out;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      out.error = "listen tcp: address " + address + ": too many colons in address";
      return out;
    }
  }

  unsigned long portNumber = 0;
  if (port.empty()) {
    portNumber = 0;
  } else if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    portNumber = port.size() > 5 ? 70000 : std::stoul(port);
    if (portNumber > 65535) {
      out.error = "listen tcp: address " + address + ": invalid port";
      return out;
    }
  } else {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve("localhost", port, tcp::resolver::numeric_host, ec);
    if (ec || results.empty()) {
      out.error = "listen tcp: lookup tcp/" + port + ": unknown port";
      return out;
    }
    portNumber = results.begin()->endpoint().port();
  }

  if (host.empty()) {
    out.anyHost = true;
    out.endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    out.display = ":" + std::to_string(portNumber);
    return out;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
      out.error = "listen tcp: lookup " + host + ": no such host";
      return out;
    }
    addr = results.begin()->endpoint().address();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        addr = r.endpoint().address();
        break;
      }
    }
  }
  out.endpoint = tcp::endpoint(addr, static_cast<unsigned short>(portNumber));
  out.display = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(portNumber)
                             : addr.to_string() + ":" + std::to_string(portNumber);
  return out;
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions options)
      : shared(std::make_shared<Shared>()),
        ioc(std::make_shared<asio::io_context>()),
        acceptorStrand(asio::make_strand(*ioc)),
        acceptor(acceptorStrand),
        retryTimer(acceptorStrand) {
    shared->handler = std::move(options.handler);
    shared->limits = options.limits;
    shared->tls = std::move(options.tls);
    shared->ioc = ioc;
    address = std::move(options.address);
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(*ioc), [this](const boost::system::error_code& ec, tcp::socket socket) {
      onAccept(ec, std::move(socket));
    });
  }

  void onAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or buffers: wait and try again rather than spin.
      acceptDelay = acceptDelay == std::chrono::milliseconds(0)
                        ? std::chrono::milliseconds(5)
                        : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
      report("http: Accept error: " + errorText(ec) + "; retrying in " + std::to_string(acceptDelay.count()) + "ms");
      retryTimer.expires_after(acceptDelay);
      retryTimer.async_wait([this](const boost::system::error_code& e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    acceptDelay = std::chrono::milliseconds(0);
    accept();
    if (shared->closed || shared->shuttingDown) return;
    boost::system::error_code err;
    auto remote = socket.remote_endpoint(err);
    if (err) return;
    socket.set_option(tcp::no_delay(true), err);
    socket.set_option(asio::socket_base::keep_alive(true), err);
    std::shared_ptr<Conn> conn;
    if (shared->tls) {
      conn = std::make_shared<Session<ssl::stream<tcp::socket>>>(shared, std::move(socket), formatRemote(remote));
    } else {
      conn = std::make_shared<Session<tcp::socket>>(shared, std::move(socket), formatRemote(remote));
    }
    {
      std::lock_guard lock(shared->mu);
      shared->conns.emplace(conn.get(), conn);
    }
    asio::dispatch(conn->executor(), [conn] { conn->start(); });
  }

  void stopAcceptingLocked() {
    stopAccepting = true;
    cv.notify_all();
    asio::post(acceptorStrand, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      retryTimer.cancel();
    });
  }

  std::vector<std::shared_ptr<Conn>> connections() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(shared->mu);
    for (auto it = shared->conns.begin(); it != shared->conns.end();) {
      if (auto c = it->second.lock()) {
        out.push_back(std::move(c));
        ++it;
      } else {
        it = shared->conns.erase(it);
      }
    }
    return out;
  }

  std::shared_ptr<Shared> shared;
  std::shared_ptr<asio::io_context> ioc;
  asio::strand<asio::io_context::executor_type> acceptorStrand;
  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  std::chrono::milliseconds acceptDelay{0};
  std::string address;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopAccepting = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  std::atomic<int> port{0};
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { close(); }

std::string Server::listenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopAccepting || s.serving) return kServerClosed;
    s.serving = true;
  }
  ListenAddress la = resolveListenAddress(s.address);
  if (!la.error.empty()) return la.error;

  boost::system::error_code ec;
  auto& acceptor = s.acceptor;
  acceptor.open(la.endpoint.protocol(), ec);
  if (!ec && la.anyHost) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec && la.anyHost) {
    // No IPv6 on this host: all IPv4 interfaces then.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    la.endpoint = tcp::endpoint(tcp::v4(), la.endpoint.port());
    ec.clear();
    acceptor.open(tcp::v4(), ec);
  }
  if (ec) return "listen tcp " + la.display + ": socket: " + errorText(ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(la.endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return "listen tcp " + la.display + ": bind: " + errorText(ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return "listen tcp " + la.display + ": listen: " + errorText(ec);
  }

  std::unique_lock lock(s.mu);
  if (s.stopAccepting) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return kServerClosed;
  }
  s.port = acceptor.local_endpoint(ec).port();
  s.accept();
  // Two I/O threads are plenty: they only parse and copy, handlers run elsewhere.
  s.work.emplace(s.ioc->get_executor());
  for (int i = 0; i < 2; ++i) s.ioThreads.emplace_back([ioc = s.ioc] { ioc->run(); });
  s.cv.wait(lock, [&] { return s.stopAccepting; });
  return kServerClosed;
}

std::string Server::shutdown(const ctx::Ctx& deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shared->shuttingDown = true;
    if (!s.stopAccepting) s.stopAcceptingLocked();
  }
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    auto conns = s.connections();
    if (conns.empty()) return "";
    for (auto& c : conns) {
      auto p = c->phase.load();
      if (p == Conn::Phase::idle || (p == Conn::Phase::fresh && Clock::now() - c->created > kFreshGrace))
        asio::post(c->executor(), [c] { c->closeIfIdle(); });
    }
    conns.clear();
    if (deadline) {
      if (deadline->waitFor(interval)) return deadline->err();
    } else {
      std::this_thread::sleep_for(interval);
    }
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

void Server::close() {
  Impl& s = *impl_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    s.shared->closed = true;
    s.shared->shuttingDown = true;
    if (!s.stopAccepting) s.stopAcceptingLocked();
    threads.swap(s.ioThreads);
  }
  for (auto& c : s.connections()) asio::post(c->executor(), [c] { c->closeNow(); });
  {
    std::lock_guard lock(s.mu);
    s.work.reset();
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

int Server::port() const { return impl_->port; }

// ---------------------------------------------------------------------------

namespace {

bool readFile(const std::string& path, std::string& out, std::string& err) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": " + errnoText(errno ? errno : ENOENT);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = "read " + path + ": " + errnoText(errno ? errno : EIO);
    return false;
  }
  out = ss.str();
  return true;
}

struct PemBlock {
  std::string name;
  bool hasHeaders = false;
  std::string der;
};

std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    out.push_back({name, header && *header, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

X509* parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  return cert;
}

}  // namespace

std::shared_ptr<ssl::context> agentTLSConfig(const std::string& certFile, const std::string& keyFile,
                                             const std::string& clientCAFile, std::string& err) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  std::string certPem, keyPem, cause;
  if (!readFile(certFile, certPem, cause) || !readFile(keyFile, keyPem, cause)) {
    err = "load server cert: " + cause;
    return nullptr;
  }
  std::vector<X509*> chain;
  for (const auto& block : pemBlocks(certPem)) {
    if (block.name != "CERTIFICATE") continue;
    X509* cert = parseCertificate(block.der);
    if (!cert) {
      for (auto* c : chain) X509_free(c);
      err = "load server cert: x509: malformed certificate";
      return nullptr;
    }
    chain.push_back(cert);
  }
  if (chain.empty()) {
    err = "load server cert: tls: failed to find any PEM data in certificate input";
    return nullptr;
  }
  bool ok = SSL_CTX_use_certificate(native, chain[0]) == 1;
  X509_free(chain[0]);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // add0 takes ownership on success.
    if (ok && SSL_CTX_add0_chain_cert(native, chain[i]) == 1) continue;
    X509_free(chain[i]);
    ok = false;
  }
  if (!ok) {
    ERR_clear_error();
    err = "load server cert: tls: failed to load certificate";
    return nullptr;
  }

  bool keyFound = false;
  for (const auto& block : pemBlocks(keyPem)) {
    if (block.name == "PRIVATE KEY" ||
        (block.name.size() > 12 && block.name.compare(block.name.size() - 12, 12, " PRIVATE KEY") == 0))
      keyFound = true;
  }
  if (!keyFound) {
    err = "load server cert: tls: failed to find any PEM data in key input";
    return nullptr;
  }
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(keyBio);
  if (!key) {
    ERR_clear_error();
    err = "load server cert: tls: failed to parse private key";
    return nullptr;
  }
  ok = SSL_CTX_use_PrivateKey(native, key) == 1 && SSL_CTX_check_private_key(native) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    ERR_clear_error();
    err = "load server cert: tls: private key does not match public key";
    return nullptr;
  }

  if (!clientCAFile.empty()) {
    std::string caPem;
    if (!readFile(clientCAFile, caPem, cause)) {
      err = "read client CA: " + cause;
      return nullptr;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    int roots = 0;
    for (const auto& block : pemBlocks(caPem)) {
      if (block.name != "CERTIFICATE" || block.hasHeaders) continue;
      X509* cert = parseCertificate(block.der);
      if (!cert) continue;
      if (X509_STORE_add_cert(store, cert) == 1) {
        ++roots;
        SSL_CTX_add_client_CA(native, cert);  // named in the certificate request
      }
      X509_free(cert);
      ERR_clear_error();
    }
    if (roots == 0) {
      err = "client CA has no valid certificates";
      return nullptr;
    }
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

}  // namespace quorvel::http
