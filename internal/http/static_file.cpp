#include "internal/http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "internal/text/ascii.h"

namespace quorvel::http {

namespace {

// Big enough that a 256 MiB download is a thousand hops to the blocking
// pool, small enough that a slow client holds little memory.
constexpr std::size_t kPieceBytes = 256 * 1024;

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// The outcome of a Range header against a file of size bytes.
struct RangeAsk {
  enum Kind { Whole, One, Unsatisfiable } kind = Whole;
  ByteRange range;
};

std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return v;
}

// A header that is not one well-formed byte range is ignored (the whole file
// answers), as a server may do with any Range it does not take.
RangeAsk parseRange(std::string_view header, std::uint64_t size) {
  RangeAsk ask;
  header = text::trimBlanks(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return ask;
  std::string_view spec = text::trimBlanks(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return ask;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return ask;
  const std::string_view from = text::trimBlanks(spec.substr(0, dash));
  const std::string_view to = text::trimBlanks(spec.substr(dash + 1));
  if (from.empty()) {
    std::optional<std::uint64_t> suffix = parseDigits(to);
    if (!suffix) return ask;
    if (*suffix == 0 || size == 0) {
      ask.kind = RangeAsk::Unsatisfiable;
      return ask;
    }
    const std::uint64_t n = std::min(*suffix, size);
    ask.kind = RangeAsk::One;
    ask.range = {size - n, n};
    return ask;
  }
  std::optional<std::uint64_t> first = parseDigits(from);
  if (!first) return ask;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    std::optional<std::uint64_t> end = parseDigits(to);
    if (!end || *end < *first) return ask;
    last = std::min(*end, last);
  }
  if (*first >= size) {
    ask.kind = RangeAsk::Unsatisfiable;
    return ask;
  }
  ask.kind = RangeAsk::One;
  ask.range = {*first, last - *first + 1};
  return ask;
}

async::Task<void> streamRange(std::shared_ptr<OpenFile> file, ByteRange range, BodyWriter& out) {
  std::string piece;
  std::uint64_t offset = range.first;
  std::uint64_t left = range.length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPieceBytes));
    piece.resize(want);
    auto readPiece = [&]() -> ssize_t {
      for (;;) {
        ssize_t n = ::pread(file->fd, piece.data(), want, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) return n;
      }
    };
    const ssize_t n = co_await async::offload(readPiece);
    // The length went out with the headers: a file cut short while it is
    // sent can only end the connection.
    if (n <= 0) throw std::runtime_error("file shrank while being sent");
    piece.resize(static_cast<std::size_t>(n));
    co_await out.write(piece);
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
}

// The bytes live as long as the program: the range goes out without a copy.
async::Task<void> writeSlice(std::string_view bytes, ByteRange range, BodyWriter& out) {
  co_await out.write(bytes.substr(range.first, range.length));
}

}  // namespace

std::string formatHTTPDate(std::chrono::system_clock::time_point tp) {
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Names spelt out here: strftime's %a and %b follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text) {
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  const std::string s(text::trimBlanks(text));
  for (const char* layout : kLayouts) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), layout, &tm);
    if (end == nullptr || *end != '\0') continue;
    const std::time_t t = ::timegm(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

namespace {

// Where the bytes of a range come from, once the answer's head is set.
using RangeStream = std::function<async::Task<void>(ByteRange, BodyWriter&)>;

// The answer to r for content of size bytes; modified is absent for content
// without a date, which no date condition can match.
void answerContent(Response& w, const Request& r, std::uint64_t size,
                   std::optional<std::chrono::system_clock::time_point> modified, const std::string& contentType,
                   RangeStream stream) {
  if (modified) w.headers.set("Last-Modified", formatHTTPDate(*modified));
  w.headers.set("Accept-Ranges", "bytes");

  if (std::string since = r.headers.get("If-Unmodified-Since"); modified && !since.empty()) {
    std::optional<std::chrono::system_clock::time_point> at = parseHTTPDate(since);
    if (at && *modified > *at) {
      w.status = 412;
      w.body.clear();
      return;
    }
  }
  if (std::string since = r.headers.get("If-Modified-Since"); modified && !since.empty()) {
    std::optional<std::chrono::system_clock::time_point> at = parseHTTPDate(since);
    if (at && *modified <= *at) {
      w.status = 304;
      w.body.clear();
      return;
    }
  }

  RangeAsk ask;
  if (std::string range = r.headers.get("Range"); !range.empty()) {
    bool rangeValid = true;
    if (std::string ifRange = r.headers.get("If-Range"); !ifRange.empty()) {
      // This server gives no entity tags, so only a date can match.
      std::optional<std::chrono::system_clock::time_point> at = parseHTTPDate(ifRange);
      rangeValid = modified && at && *at == *modified;
    }
    if (rangeValid) ask = parseRange(range, size);
  }

  ByteRange body{0, size};
  switch (ask.kind) {
    case RangeAsk::Unsatisfiable:
      w.status = 416;
      w.headers.set("Content-Range", "bytes */" + std::to_string(size));
      w.body.clear();
      return;
    case RangeAsk::One:
      body = ask.range;
      w.status = 206;
      w.headers.set("Content-Range", "bytes " + std::to_string(body.first) + "-" +
                                         std::to_string(body.first + body.length - 1) + "/" + std::to_string(size));
      break;
    case RangeAsk::Whole:
      w.status = 200;
      break;
  }
  w.headers.set("Content-Type", contentType);
  w.headers.set("Content-Length", std::to_string(body.length));
  w.body.clear();
  if (body.length > 0 && r.method != "HEAD") {
    w.stream = [stream = std::move(stream), body](BodyWriter& out) { return stream(body, out); };
  }
}

}  // namespace

async::Task<bool> serveFile(Response& w, const Request& r, std::string path, std::string contentType) {
  auto file = std::make_shared<OpenFile>();
  struct stat st {};
  auto openFile = [&]() -> bool {
    file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return file->fd >= 0 && ::fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode);
  };
  if (!co_await async::offload(openFile)) co_return false;

  // Dates in headers carry whole seconds: compare at that precision.
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  answerContent(w, r, static_cast<std::uint64_t>(st.st_size), modified, contentType,
                [file](ByteRange range, BodyWriter& out) { return streamRange(file, range, out); });
  co_return true;
}

void serveBytes(Response& w, const Request& r, std::string_view bytes, std::string contentType) {
  answerContent(w, r, bytes.size(), std::nullopt, contentType,
                [bytes](ByteRange range, BodyWriter& out) { return writeSlice(bytes, range, out); });
}

}  // namespace quorvel::http
