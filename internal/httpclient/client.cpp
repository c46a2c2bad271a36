#include "internal/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/json/json.h"
#include "internal/text/ascii.h"

namespace quorvel::httpclient {

namespace asio = boost::asio;

namespace {

void globalInit() {
  // curl_global_init is not thread-safe and must run before any handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using text::equalFold;

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equalFold(h.first, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "POST" → "Post", as failures name the operation.
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// File bodies move a piece at a time: big enough that the pool's hand-offs
// cost little next to the bytes, small enough that a transfer holds a few
// MiB at most.
constexpr std::size_t kFilePiece = 1 << 20;

// The call's own duplicate of a caller's descriptor: pieces still on the
// pool when a cancelled call returns write to it, never to whatever the
// caller's number has come to mean by then.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

class Transfer;

// How a piece's outcome finds its way back from the pool to the transfer's
// loop. The worker holds this, never the transfer, so the transfer is
// always destroyed on its loop; an outcome that arrives after the transfer
// closed is dropped.
struct PoolRelay {
  std::mutex mu;
  bool open = true;  // written on the loop, under mu
  boost::asio::any_io_executor exec;
  Transfer* transfer = nullptr;  // used on the loop while open
};

// The outcome of one piece: the bytes (read, or handed back after writing)
// and 0 or the errno of the failure.
struct Piece {
  std::string bytes;
  int err = 0;
};

// One exchange on a multi handle of its own, driven by the caller's event
// loop: libcurl names the sockets it wants watched and when it next wants to
// be called (the socket and timer callbacks), and the loop's waits call it
// back. Everything here runs on that loop's one thread. Pending waits hold a
// reference, so a wait that completes after the exchange ended finds the
// record alive and closed.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(const asio::any_io_executor& exec, std::size_t maxBody)
      : exec_(exec),
        timer_(exec),
        done_(exec, asio::steady_timer::time_point::max()),
        maxBody_(maxBody),
        relay_(std::make_shared<PoolRelay>()) {
    relay_->exec = exec;
    relay_->transfer = this;
  }
  ~Transfer() { close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up the request; "" or the cause of the failure.
  std::string prepare(const Request& request, std::chrono::milliseconds timeout);
  // Hands the exchange to the multi handle; libcurl's first call comes
  // through the timer.
  void start();
  // Ends the exchange, finished or not: libcurl closes its connection after
  // the socket callback has released each socket from the loop.
  void close();

  bool finished() const { return finished_; }
  // Bytes of the answer body taken (kept, or written to the file).
  std::uint64_t bodySize() const { return toFile_ ? received_ : response_.body.size(); }
  asio::steady_timer& done() { return done_; }
  CURL* easy() const { return easy_.get(); }
  CURLcode code() const { return code_; }
  const std::string& failure() const { return failure_; }
  const char* errorText() const { return errbuf_; }
  Response& response() { return response_; }

 private:
  // A socket libcurl asked to have watched. The descriptor only borrows the
  // file descriptor: libcurl owns and closes it, always after telling the
  // socket callback to forget it.
  struct Watch {
    explicit Watch(const asio::any_io_executor& exec) : fd(exec) {}
    ~Watch() {
      if (fd.is_open()) fd.release();
    }
    asio::posix::stream_descriptor fd;
    int what = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false;
    bool writing = false;
    bool gone = false;
  };

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<Transfer*>(self)->watch(fd, what);
  }
  static int onTimer(CURLM*, long ms, void* self) {
    static_cast<Transfer*>(self)->schedule(ms);
    return 0;
  }
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onRead(char* buffer, std::size_t size, std::size_t n, void* self);

  // Checks the answer's status and announced length before its first byte
  // is taken; false stops the exchange.
  bool admitAnswer();
  std::size_t takeIntoFile(const char* data, std::size_t len);
  void startWrite();
  void written(Piece piece);
  void startRead();
  void read(Piece piece);
  // Lets libcurl go on with the directions that no longer wait for a piece.
  void resume();
  // Runs work on the pool for blocking work and then(transfer, its piece)
  // back on the loop, unless the transfer closed meanwhile.
  template <class Work, class Then>
  void onPool(Work work, Then then);

  int watch(curl_socket_t fd, int what);
  void forget(curl_socket_t fd);
  void arm(const std::shared_ptr<Watch>& w);
  void onReady(const std::shared_ptr<Watch>& w, int direction, const boost::system::error_code& ec);
  void schedule(long ms);
  // Lets libcurl act on a ready socket (or on its timer: CURL_SOCKET_TIMEOUT),
  // then collects a finished exchange.
  void act(curl_socket_t fd, int events);
  void finish();

  asio::any_io_executor exec_;
  asio::steady_timer timer_;
  // Its expiry moves to the past when the exchange ends, which wakes the
  // waiting coroutine, or lets it pass at once if it had not begun to wait.
  asio::steady_timer done_;
  std::size_t maxBody_;
  std::unique_ptr<CURL, EasyFree> easy_;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  bool closed_ = false;
  bool finished_ = false;
  CURLcode code_ = CURLE_OK;
  std::string failure_;  // a failure of the loop's side, not libcurl's
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::string body_;  // the request body; libcurl reads it in place
  Response response_;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  std::shared_ptr<PoolRelay> relay_;
  // The answer into a file: taken bytes wait in pending_ until a piece is
  // full, one piece at a time is written, and libcurl is paused while a
  // full piece waits behind the one being written.
  std::shared_ptr<FileHandle> sink_;
  bool admitted_ = false;
  bool toFile_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t writeAt_ = 0;  // file offset of the next piece
  std::string pending_;
  bool writing_ = false;
  bool recvPaused_ = false;
  bool curlDone_ = false;  // libcurl has finished; the last pieces are still being written
  // The request body from a file: one piece is sent from while the next is
  // read ahead; libcurl is paused when it asks for bytes before they came.
  std::shared_ptr<FileHandle> source_;
  std::uint64_t sourceSize_ = 0;
  std::uint64_t readAt_ = 0;  // file offset of the next piece
  std::string ready_;
  std::size_t readyPos_ = 0;
  std::optional<std::string> next_;
  bool reading_ = false;
  bool sendPaused_ = false;
};

std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  if (t->sink_ && !t->admitted_) {
    t->admitted_ = true;
    if (!t->admitAnswer()) return 0;
  }
  if (t->toFile_) return t->takeIntoFile(data, len);
  std::string& body = t->response_.body;
  std::size_t room = t->maxBody_ - std::min(t->maxBody_, body.size());
  if (len > room) {
    body.append(data, room);
    t->response_.truncated = true;
    return 0;  // stops the transfer; the cut answer still counts
  }
  body.append(data, len);
  return len;
}

std::size_t Transfer::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts the header set
    // over. "HTTP/1.1 503 Service Unavailable": the phrase follows the code.
    t->response_.headers.clear();
    t->response_.reason.clear();
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      if (auto sp2 = rest.find(' '); sp2 != std::string_view::npos) {
        t->response_.reason = std::string(trim(rest.substr(sp2 + 1)));
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response_.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

bool Transfer::admitAnswer() {
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    maxBody_ = std::min(maxBody_, kErrorBodyCap);
    return true;
  }
  toFile_ = true;
  curl_off_t announced = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > 0 && static_cast<std::uint64_t>(announced) > maxBody_) {
    response_.truncated = true;
    return false;
  }
  return true;
}

std::size_t Transfer::takeIntoFile(const char* data, std::size_t len) {
  if (received_ + len > maxBody_) {
    response_.truncated = true;
    return 0;
  }
  if (writing_ && pending_.size() >= kFilePiece) {
    recvPaused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl offers these bytes again once resumed
  }
  pending_.append(data, len);
  received_ += len;
  if (!writing_ && pending_.size() >= kFilePiece) startWrite();
  return len;
}

template <class Work, class Then>
void Transfer::onPool(Work work, Then then) {
  asio::post(async::detail::blockingPool(), [relay = relay_, work = std::move(work), then = std::move(then)]() mutable {
    Piece piece = work();
    std::lock_guard lock(relay->mu);
    if (!relay->open) return;
    asio::post(relay->exec, [relay, piece = std::move(piece), then = std::move(then)]() mutable {
      // The transfer closes on this same loop, so this check cannot race it.
      if (relay->open) then(*relay->transfer, std::move(piece));
    });
  });
}

void Transfer::startWrite() {
  writing_ = true;
  Piece piece{std::move(pending_), 0};
  pending_.clear();
  pending_.reserve(kFilePiece + CURL_MAX_WRITE_SIZE);
  const std::uint64_t at = writeAt_;
  writeAt_ += piece.bytes.size();
  auto work = [file = sink_, piece = std::move(piece), at]() mutable {
    std::size_t done = 0;
    while (done < piece.bytes.size()) {
      ssize_t n = ::pwrite(file->fd(), piece.bytes.data() + done, piece.bytes.size() - done,
                           static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        piece.err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return std::move(piece);
  };
  onPool(std::move(work), [](Transfer& t, Piece piece) { t.written(std::move(piece)); });
}

void Transfer::written(Piece piece) {
  writing_ = false;
  if (finished_) return;
  if (piece.err != 0) {
    failure_ = errnoText("cannot write the answer", piece.err);
    finish();
    return;
  }
  if (pending_.size() >= kFilePiece || (curlDone_ && !pending_.empty())) {
    startWrite();
  } else if (curlDone_) {
    finish();
    return;
  }
  if (recvPaused_) {
    recvPaused_ = false;
    resume();
  }
}

std::size_t Transfer::onRead(char* buffer, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->readyPos_ == t->ready_.size()) {
    if (t->next_) {
      t->ready_ = std::move(*t->next_);
      t->next_.reset();
      t->readyPos_ = 0;
      t->startRead();
    } else if (t->readAt_ >= t->sourceSize_ && !t->reading_) {
      return 0;  // the whole file went out
    } else {
      t->startRead();
      t->sendPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  std::size_t len = std::min(size * n, t->ready_.size() - t->readyPos_);
  std::memcpy(buffer, t->ready_.data() + t->readyPos_, len);
  t->readyPos_ += len;
  return len;
}

void Transfer::startRead() {
  if (reading_ || readAt_ >= sourceSize_) return;
  reading_ = true;
  const std::uint64_t at = readAt_;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, sourceSize_ - at));
  readAt_ += want;
  auto work = [file = source_, at, want]() {
    Piece piece;
    piece.bytes.resize(want);
    std::size_t done = 0;
    while (done < want) {
      ssize_t n = ::pread(file->fd(), piece.bytes.data() + done, want - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        piece.err = errno;
        break;
      }
      if (n == 0) {
        // The length went out with the headers: a file that shrank since
        // can only fail the call.
        piece.err = ENODATA;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    return piece;
  };
  onPool(std::move(work), [](Transfer& t, Piece piece) { t.read(std::move(piece)); });
}

void Transfer::read(Piece piece) {
  reading_ = false;
  if (finished_) return;
  if (piece.err != 0) {
    failure_ = piece.err == ENODATA ? std::string("the request body file shrank while being sent")
                                    : errnoText("cannot read the request body file", piece.err);
    finish();
    return;
  }
  if (readyPos_ == ready_.size()) {
    ready_ = std::move(piece.bytes);
    readyPos_ = 0;
    startRead();
  } else {
    next_ = std::move(piece.bytes);
  }
  if (sendPaused_) {
    sendPaused_ = false;
    resume();
  }
}

void Transfer::resume() {
  if (closed_ || finished_) return;
  int still = (recvPaused_ ? CURLPAUSE_RECV : 0) | (sendPaused_ ? CURLPAUSE_SEND : 0);
  // libcurl hands back the bytes it held and sets its timer to go on at once.
  if (curl_easy_pause(easy_.get(), still) != CURLE_OK && failure_.empty()) {
    failure_ = "transfer failed";
    finish();
  }
}

std::string Transfer::prepare(const Request& request, std::chrono::milliseconds timeout) {
  easy_.reset(curl_easy_init());
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return "cannot create transfer";
  CURL* h = easy_.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);

  if (request.answerTo >= 0) {
    int fd = ::fcntl(request.answerTo, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errnoText("cannot use the answer file", errno);
    sink_ = std::make_shared<FileHandle>(fd);
  }
  if (request.bodyFrom >= 0) {
    if (!request.body.empty()) return "both a body and a body file";
    int fd = ::fcntl(request.bodyFrom, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errnoText("cannot use the request body file", errno);
    source_ = std::make_shared<FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errnoText("cannot use the request body file", errno);
    sourceSize_ = static_cast<std::uint64_t>(st.st_size);
  }

  const std::string& m = request.method;
  bool sendBody = !request.body.empty() || source_ || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || sendBody) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (source_) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sourceSize_));
  } else if (sendBody) {
    body_ = request.body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }

  curl_slist* list = nullptr;
  auto addHeader = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how the transport is told to send a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only the headers asked for: no form content type on bodies, no
  // Expect: 100-continue round trip on large ones.
  if (sendBody && !hasHeader(request.headers, "Content-Type")) addHeader("Content-Type:");
  if (!hasHeader(request.headers, "Expect")) addHeader("Expect:");
  headers_.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());

  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return "";
}

void Transfer::start() {
  if (source_) startRead();  // the first piece is on its way before libcurl asks
  if (curl_multi_add_handle(multi_, easy_.get()) != CURLM_OK) {
    failure_ = "cannot start transfer";
    finish();
    return;
  }
  added_ = true;
}

void Transfer::close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(relay_->mu);
    relay_->open = false;
  }
  if (multi_) {
    if (added_) curl_multi_remove_handle(multi_, easy_.get());
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  for (auto& [fd, w] : watches_) {
    w->gone = true;
    if (w->fd.is_open()) w->fd.release();
  }
  watches_.clear();
  timer_.cancel();
}

int Transfer::watch(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    forget(fd);
    return 0;
  }
  if (closed_) return 0;
  auto& w = watches_[fd];
  if (!w) {
    w = std::make_shared<Watch>(exec_);
    boost::system::error_code ec;
    w->fd.assign(fd, ec);
    if (ec) {
      watches_.erase(fd);
      failure_ = "cannot watch socket: " + ec.message();
      return -1;
    }
  }
  w->what = what;
  arm(w);
  return 0;
}

void Transfer::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  // Releasing takes the descriptor out of the loop's poll set while it is
  // still open, and cancels its waits.
  it->second->gone = true;
  if (it->second->fd.is_open()) it->second->fd.release();
  watches_.erase(it);
}

void Transfer::arm(const std::shared_ptr<Watch>& w) {
  auto self = shared_from_this();
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->fd.async_wait(asio::posix::descriptor_base::wait_read,
                     [self, w](const boost::system::error_code& ec) { self->onReady(w, CURL_CSELECT_IN, ec); });
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->fd.async_wait(asio::posix::descriptor_base::wait_write,
                     [self, w](const boost::system::error_code& ec) { self->onReady(w, CURL_CSELECT_OUT, ec); });
  }
}

void Transfer::onReady(const std::shared_ptr<Watch>& w, int direction, const boost::system::error_code& ec) {
  (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
  if (closed_ || finished_ || w->gone || ec == asio::error::operation_aborted) return;
  // A wait that libcurl no longer asks for (it went from sending to
  // receiving) is not passed on.
  int wanted = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if (!(w->what & wanted)) return;
  act(w->fd.native_handle(), ec ? CURL_CSELECT_ERR : direction);
  if (!closed_ && !finished_ && !w->gone) arm(w);
}

void Transfer::schedule(long ms) {
  if (closed_) return;
  if (ms < 0) {
    timer_.cancel();
    return;
  }
  // Zero means "as soon as possible", and never from inside the callback.
  timer_.expires_after(std::chrono::milliseconds(ms));
  auto self = shared_from_this();
  timer_.async_wait([self](const boost::system::error_code& ec) {
    if (ec || self->closed_) return;
    self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Transfer::act(curl_socket_t fd, int events) {
  if (finished_) return;
  int running = 0;
  if (curl_multi_socket_action(multi_, fd, events, &running) != CURLM_OK && failure_.empty()) {
    failure_ = "transfer failed";
  }
  if (!failure_.empty()) {
    finish();
    return;
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      code_ = msg->data.result;
      if (code_ == CURLE_OK && (writing_ || !pending_.empty())) {
        // The answer is complete only once its last pieces are in the file.
        curlDone_ = true;
        if (!writing_) startWrite();
      } else {
        finish();
      }
    }
  }
}

void Transfer::finish() {
  finished_ = true;
  done_.expires_at(asio::steady_timer::time_point::min());
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return h.second;
  return "";
}

std::string Response::statusLine() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

async::Task<Result> Client::fetch(ctx::Ctx c, Request request) const {
  globalInit();
  Result result;
  auto failText = [&](const std::string& cause) {
    return opName(request.method) + " \"" + request.url + "\": " + cause;
  };

  // Zero would mean "never" to the transport; every call is bounded.
  auto timeout = std::max(options_.timeout, std::chrono::milliseconds(1));
  bool deadlineBound = false;  // the context's deadline, not ours, limits the call
  if (c) {
    if (c->done()) {
      result.err = failText(c->err());
      co_return result;
    }
    if (auto dl = c->deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx::Clock::now());
      left = std::max(left, std::chrono::milliseconds(1));
      if (left < timeout) {
        timeout = left;
        deadlineBound = true;
      }
    }
  }

  auto exec = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(exec, options_.maxBody);
  std::string setupErr = transfer->prepare(request, timeout);
  if (!setupErr.empty()) {
    result.err = failText(setupErr);
    co_return result;
  }
  transfer->start();
  if (!transfer->finished()) {
    boost::system::error_code ec;
    async::detail::CancelScope scope(c, exec);
    co_await transfer->done().async_wait(
        asio::bind_cancellation_slot(scope.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  }
  bool cancelled = !transfer->finished();
  transfer->close();

  if (cancelled) {
    result.err = failText(c && c->done() ? c->err() : std::string(ctx::kCanceled));
    co_return result;
  }
  if (!transfer->failure().empty()) {
    result.err = failText(transfer->failure());
    co_return result;
  }
  CURLcode code = transfer->code();
  Response& response = transfer->response();
  if (code == CURLE_WRITE_ERROR && response.truncated) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
      result.err = failText(deadlineBound ? ctx::kDeadlineExceeded : kErrClientTimeout);
    } else {
      const char* text = transfer->errorText();
      result.err = failText(text[0] ? std::string(text) : std::string(curl_easy_strerror(code)));
    }
    co_return result;
  }
  long status = 0;
  curl_easy_getinfo(transfer->easy(), CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  response.bodySize = transfer->bodySize();
  result.response = std::move(response);
  co_return result;
}

Result Client::send(const ctx::Ctx& c, const Request& request) const {
  return async::runBlocking(fetch(c, request));
}

Request jsonRequest(std::string method, std::string url, const nlohmann::json& value) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::dumpText(value);
  return r;
}

bool decodeJSON(std::string_view body, nlohmann::json& out, std::string& err) {
  try {
    out = nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace quorvel::httpclient
