#include "internal/http/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/async/async.h"
#include "internal/http/request_parser.h"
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
// The I/O threads: one event loop per core, each run by exactly one thread,
// shared by every Server of the process. A connection is handed to one loop
// when accepted and never leaves it, so neither it nor its handlers need a
// lock or a strand. Started with the first listener; never stopped: work
// still queued at exit belongs to a process that is ending anyway.
class IoPool {
 public:
  static IoPool& instance() {
    static IoPool* pool = new IoPool();
    return *pool;
  }

  // The loop for the next accepted connection, in turn.
  asio::io_context& next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

 private:
  IoPool() {
    std::size_t n = std::max(2u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < n; ++i) {
      // Concurrency hint 1: one thread runs the loop, which lets it keep the
      // handlers it schedules for itself off its shared queue.
      auto loop = std::make_unique<asio::io_context>(1);
      guards_.emplace_back(loop->get_executor());
      std::thread([loop = loop.get()] { run(*loop); }).detach();
      loops_.push_back(std::move(loop));
    }
  }

  static void run(asio::io_context& loop) {
    async::markIoThread();
    async::fireDeadlinesOn(loop);
    for (;;) {
      // Connections catch their own failures; whatever still escapes must
      // not end the process, nor this thread with the connections it holds.
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        report(std::string("http: I/O thread: ") + e.what());
      } catch (...) {
        report("http: I/O thread: unknown exception");
      }
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

// A connection that has not sent its first request within this time counts
// as idle for a graceful shutdown.
constexpr auto kFreshGrace = std::chrono::seconds(5);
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

void ignoreOutcome(std::exception_ptr) {}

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

// The Date field's value changes once a second: each I/O thread formats it
// once a second, not once per answer (the C library's time conversion also
// takes a process-wide lock).
const std::string& httpDate() {
  thread_local std::time_t formatted = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == formatted) return text;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text = buf;
  formatted = now;
  return text;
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

std::string formatStatusLine(int status) {
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  std::string reason = known == bhttp::status::unknown
                           ? "status code " + std::to_string(status)
                           : std::string(bhttp::obsolete_reason(known));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Handlers answer with three-digit codes; their lines are formatted once.
std::string_view statusLine(int status) {
  static const std::vector<std::string> kLines = [] {
    std::vector<std::string> lines;
    for (int code = 100; code <= 999; ++code) lines.push_back(formatStatusLine(code));
    return lines;
  }();
  return kLines.at(static_cast<std::size_t>(status - 100));
}

// A complete answer of the transport itself, for requests no handler sees;
// the status line keeps the standard reason, the body may add a detail.
std::string plainAnswer(int status, std::string_view text) {
  std::string body = std::to_string(status) + " " + std::string(text);
  return std::string(statusLine(status)) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Serialises a handler's answer. The transport owns framing: body length,
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool bodyAllowedFor(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Whether the handler asked to end the connection with its answer.
bool handlerCloses(const Response& res) {
  for (const auto& [name, value] : res.headers.all())
    if (equalFold(name, "Connection") && hasToken(value, "close")) return true;
  return false;
}

// The Content-Length a handler set, when it is one.
std::string handlerLength(const Response& res) {
  std::string value = res.headers.get("Content-Length");
  return allDigits(value) ? value : std::string();
}

// The status line and header of an answer. The transport owns framing
// (length, chunking, persistence); header values cannot break out of their
// line. sample, the first bytes of the body, names the Content-Type of an
// answer whose handler named none.
std::string responseHead(const Response& res, int requestVersion, bool keepAlive, std::string_view length,
                         bool chunked, std::string_view sample) {
  std::string out;
  out.reserve(256);
  out += statusLine(res.status);
  bool hasDate = false, hasType = false;
  for (const auto& [name, value] : res.headers.all()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); }))
      continue;
    if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") || equalFold(name, "Connection"))
      continue;
    if (equalFold(name, "Date")) hasDate = true;
    if (equalFold(name, "Content-Type")) hasType = true;
    out += name;
    out += ": ";
    std::size_t start = out.size();
    out += value;
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (!hasType && !sample.empty()) out += "Content-Type: " + sniffContentType(sample) + "\r\n";
  if (!length.empty()) {
    out += "Content-Length: ";
    out += length;
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (requestVersion == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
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
// with. A BodyError is the client's side of the connection failing: nothing
// to report, so the text is empty and bodyFault is set.
std::string faultText(std::exception_ptr e, bool& bodyFault) {
  try {
    std::rethrow_exception(e);
  } catch (const BodyError&) {
    bodyFault = true;
    return "";
  } catch (const std::exception& ex) {
    return *ex.what() ? ex.what() : "exception";
  } catch (...) {
    return "unknown exception";
  }
}

// One connection. Exactly one request is in flight at a time: the next
// pipelined request is parsed only after the answer to the previous one has
// been written, so answers leave in order and a connection holds at most one
// request, one answer and a small read-ahead.

class Conn;

// What a server and its connections share. Connections hold it, never the
// Server, so a handler still running after its Server has gone touches
// nothing that went with it.
struct Shared {
  HandlerFunc handler;
  Limits limits;
  std::shared_ptr<ssl::context> tls;
  // Cancelled when a shutdown begins.
  ctx::Ctx stopping = ctx::Context::withCancel(ctx::Context::background());
  std::atomic<bool> shuttingDown{false};
  bool accepting = false;  // the accept loop runs (under mu)
  std::atomic<bool> closed{false};

  // Set once listening; used on its own loop only.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retryTimer;

  std::mutex mu;
  std::condition_variable changed;  // a connection went away or idle
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::size_t live = 0;  // connection objects not yet destroyed

  void forget(Conn* c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    changed.notify_all();
  }
  void wake() {
    { std::lock_guard lock(mu); }
    changed.notify_all();
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // fresh: accepted, no request byte yet; active: a request is being read,
  // handled or answered; idle: kept alive between requests.
  enum class Phase { fresh, active, idle, closed };

  virtual ~Conn() = default;
  virtual void start() = 0;
  // These run on the connection's own loop; post them there.
  virtual void closeNow() = 0;
  virtual void closeIfIdle() = 0;
  virtual asio::any_io_executor executor() = 0;

  // The body and the streamed answer of the request in progress.
  virtual async::Task<std::size_t> readBody(std::string& out, std::size_t max) = 0;
  virtual async::Task<void> writeStream(std::string_view bytes, bool last) = 0;
  // The connection handed over after a 101 answer.
  virtual async::Task<std::size_t> tunnelRead(std::string& out, std::size_t max) = 0;
  virtual async::Task<void> tunnelWrite(std::string_view bytes) = 0;

  std::atomic<Phase> phase{Phase::fresh};
  const Clock::time_point created = Clock::now();
};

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
    if (reqCtx_) reqCtx_->cancel();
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
    if (reqCtx_) reqCtx_->cancel();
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
    if (Clock::now() >= writeDeadline_) failStream(*st, "http: write deadline exceeded");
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
  void arm(Clock::time_point deadline) {
    // Once closed, nothing is pending that a deadline could end, and a wait
    // would keep the connection object alive until it expired.
    if (closed_) return;
    deadline_ = deadline;
    if (timerArmed_ && timerExpiry_ <= deadline) return;
    timerArmed_ = true;
    timerExpiry_ = deadline;
    auto gen = ++timerGen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = self(), gen](const boost::system::error_code& ec) { self->onTimer(ec, gen); });
  }

  void onTimer(const boost::system::error_code& ec, std::uint64_t gen) {
    // Replaced by an earlier deadline, or the connection was closed.
    if (ec || gen != timerGen_) return;
    timerArmed_ = false;
    if (closed_) return;
    if (Clock::now() < deadline_) {
      arm(deadline_);
      return;
    }
    timedOut_ = true;
    // The request's context carries the write deadline but has no timer of
    // its own: this one ends it.
    if (reqCtx_ && Clock::now() >= writeDeadline_) reqCtx_->cancel(ctx::kDeadlineExceeded);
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
        codings.push_back(trim(v.substr(0, comma)));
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
    req.ctx = ctx::Context::withOwnedDeadline(writeDeadline_);
    req.stopping = shared_->stopping;
    reqCtx_ = req.ctx;
    // The handler runs on this connection's loop, and only while its request
    // is served: the deadline it moves is this request's.
    req.writeDeadlineMover = [this](Clock::time_point at) {
      if (closed_ || at <= writeDeadline_) return;
      writeDeadline_ = at;
      arm(writeDeadline_);
    };

    requestLive_ = true;
    if (p.is_done() && buffer_.size() == 0) startWatcher();
    Response res;
    bool keep = co_await answer(req, res, keepAlive);
    requestLive_ = false;
    body->detach();
    req.ctx->cancel();
    reqCtx_.reset();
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
      written = co_await writeStreamed(res, head, keepAlive);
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

  async::Task<bool> writeStreamed(Response& res, bool head, bool& keepAlive) {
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
    if (!fault.empty() && st.failure.empty()) report("http: panic serving " + remote_ + ": " + fault);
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
    if (reqCtx_) reqCtx_->cancel();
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

async::Task<void> acceptLoop(std::shared_ptr<Shared> shared) {
  // A shutdown waits for this loop to end: until then an accepted socket
  // may still be on its way to the connection table.
  struct Ended {
    Shared& shared;
    ~Ended() {
      {
        std::lock_guard lock(shared.mu);
        shared.accepting = false;
      }
      shared.changed.notify_all();
    }
  } ended{*shared};
  auto& acceptor = *shared->acceptor;
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Each connection goes to the next loop, where it stays.
    asio::any_io_executor target = IoPool::instance().next().get_executor();
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Served even when the listener closed meanwhile (see startConnection).
      delay = std::chrono::milliseconds(0);
      startConnection(shared, std::move(socket));
      if (!acceptor.is_open()) co_return;
      continue;
    }
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    // Out of descriptors or buffers: wait and try again rather than spin.
    delay = delay == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                  : std::min(delay * 2, std::chrono::milliseconds(1000));
    report("http: Accept error: " + errorText(ec) + "; retrying in " + std::to_string(delay.count()) + "ms");
    shared->retryTimer->expires_after(delay);
    co_await shared->retryTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open()) co_return;
  }
}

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
  explicit Impl(ServerOptions options) : shared(std::make_shared<Shared>()), address(std::move(options.address)) {
    shared->handler = std::move(options.handler);
    shared->limits = options.limits;
    shared->tls = std::move(options.tls);
  }

  // Ends accepting: listenAndServe returns, the acceptor closes on its loop.
  void stopAcceptingLocked() {
    stopAccepting = true;
    cv.notify_all();
    if (!shared->acceptor) return;
    asio::post(shared->acceptor->get_executor(), [shared = shared] {
      boost::system::error_code ec;
      shared->acceptor->close(ec);
      shared->retryTimer->cancel();
    });
  }

  // Marks the server as shutting down (and closed, for close()) under the
  // lock new connections are registered under.
  void beginShutdown(bool closing) {
    {
      std::lock_guard lock(shared->mu);
      shared->shuttingDown = true;
      if (closing) shared->closed = true;
    }
    {
      std::lock_guard lock(mu);
      if (!stopAccepting) stopAcceptingLocked();
    }
    shared->stopping->cancel();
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
  std::string address;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopAccepting = false;
  std::atomic<int> port{0};
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  close();
  // Handlers refer to what their owner destroys after this Server. Closed
  // connections end their handlers through the request context; wait for
  // them (not on an I/O thread, whose own connections could not finish).
  if (async::onIoThread()) return;
  auto& shared = *impl_->shared;
  std::unique_lock lock(shared.mu);
  shared.changed.wait_for(lock, shared.limits.write, [&] { return shared.live == 0; });
}

std::string Server::listenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopAccepting || s.serving) return kServerClosed;
    s.serving = true;
  }
  ListenAddress la = resolveListenAddress(s.address);
  if (!la.error.empty()) return la.error;

  auto& loop = IoPool::instance().next();
  auto acceptor = std::make_unique<tcp::acceptor>(loop);
  boost::system::error_code ec;
  acceptor->open(la.endpoint.protocol(), ec);
  if (!ec && la.anyHost) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec && la.anyHost) {
    // No IPv6 on this host: all IPv4 interfaces then.
    boost::system::error_code ignored;
    acceptor->close(ignored);
    la.endpoint = tcp::endpoint(tcp::v4(), la.endpoint.port());
    ec.clear();
    acceptor->open(tcp::v4(), ec);
  }
  if (ec) return "listen tcp " + la.display + ": socket: " + errorText(ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(la.endpoint, ec);
  if (ec) return "listen tcp " + la.display + ": bind: " + errorText(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + la.display + ": listen: " + errorText(ec);

  std::unique_lock lock(s.mu);
  if (s.stopAccepting) return kServerClosed;
  s.port = acceptor->local_endpoint(ec).port();
  s.shared->retryTimer = std::make_unique<asio::steady_timer>(loop);
  s.shared->acceptor = std::move(acceptor);
  {
    std::lock_guard accepting(s.shared->mu);
    s.shared->accepting = true;
  }
  asio::co_spawn(loop, acceptLoop(s.shared), ignoreOutcome);
  s.cv.wait(lock, [&] { return s.stopAccepting; });
  return kServerClosed;
}

std::string Server::shutdown(const ctx::Ctx& deadline) {
  Impl& s = *impl_;
  s.beginShutdown(false);
  auto shared = s.shared;
  ctx::CancelGuard wake(deadline, [shared] { shared->wake(); });
  for (;;) {
    auto conns = s.connections();
    if (conns.empty()) {
      std::lock_guard lock(shared->mu);
      if (!shared->accepting) return "";
    }
    for (auto& c : conns) {
      auto p = c->phase.load();
      if (p == Conn::Phase::idle || (p == Conn::Phase::fresh && Clock::now() - c->created > kFreshGrace))
        asio::post(c->executor(), [c] { c->closeIfIdle(); });
    }
    conns.clear();
    std::unique_lock lock(shared->mu);
    if (deadline && deadline->done()) return deadline->err();
    // Woken when a connection goes away or idle, or the deadline passes; the
    // period catches fresh connections outgrowing their grace.
    shared->changed.wait_for(lock, std::chrono::milliseconds(50));
    if (deadline && deadline->done()) return deadline->err();
  }
}

void Server::close() {
  Impl& s = *impl_;
  s.beginShutdown(true);
  for (auto& c : s.connections()) asio::post(c->executor(), [c] { c->closeNow(); });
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
