// The cache certificate authority: files under the certificates directory,
// made by openssl, and the download of the authority's certificate.
#include "internal/api/services/cache_tls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/proc/proc.h"
#include "internal/text/go_text.h"

namespace quorvel::api::services {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kSelectCacheTLS = "SELECT tls_enabled FROM caches WHERE id = $1 AND tenant_id = $2";

constexpr const char* kCASubject = "/CN=Quorvel Internal CA";
constexpr const char* kCADays = "3650";
constexpr const char* kCertDays = "825";
// Renew when less than this is left.
constexpr int64_t kRenewWithinSeconds = 30LL * 24 * 3600;
// Output kept for an error text, and what is read of it at all.
constexpr std::size_t kErrorOutputBytes = 300;
constexpr std::size_t kCaptureBytes = 64 << 10;
// The expiry probe reads a local file; openssl answers in milliseconds.
// One that hangs must not hold an issue (and the lock) for long: no answer
// means renew.
constexpr auto kProbeTimeout = 5s;
// Another server process holding the directory's lock is polled at this pace.
constexpr auto kLockPoll = 20ms;

// Removes the files it names when it goes out of scope, whatever the way
// out; a file that is not there is no error.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~RemoveOnExit() {
    for (const std::string& p : paths_) {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::vector<std::string> paths_;
};

// The exclusive lock of the certificates directory: an flock on a file in
// it. Every holder opens the file anew, so the lock excludes other issues of
// this process as it excludes other processes (flock locks belong to the
// open file, not the process).
class CertsLock {
 public:
  explicit CertsLock(int fd) : fd_(fd) {}
  CertsLock(CertsLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CertsLock& operator=(CertsLock&&) = delete;
  ~CertsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_;
};

std::string errnoText(int err) { return std::strerror(err); }

// Creates the directory and caches/ (0700) beneath it, then takes the lock.
// Waits on a timer while another holder has it; throws the context's error
// when the context ends first.
async::Task<CertsLock> lockCertsDir(ctx::Ctx c, std::string certsDir) {
  std::error_code ec;
  fs::create_directories(certsDir, ec);
  if (ec) throw std::runtime_error("certs dir: " + ec.message());
  const std::string caches = certsDir + "/caches";
  if (::mkdir(caches.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("certs dir: " + errnoText(errno));
  }
  const std::string lockPath = certsDir + "/.lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("certs dir: " + errnoText(errno));
  CertsLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) throw std::runtime_error("certs dir: lock: " + errnoText(errno));
    if (!co_await async::sleepFor(c, kLockPoll)) throw std::runtime_error(c->err());
  }
}

// One openssl run: arguments as given, no shell, output and errors in one
// stream. Private keys come out 0600 from the start (umask 077); callers
// open up what is public. Throws "openssl: <cause>: <output>".
async::Task<void> runOpenSSL(const ctx::Ctx& c, std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = "openssl";
  spec.args = std::move(args);
  spec.umask = 077;
  spec.errToOut = true;
  proc::Output out;
  try {
    out = co_await proc::run(c, std::move(spec), kCaptureBytes);
  } catch (const proc::StartError& e) {
    throw std::runtime_error(std::string("openssl: ") + e.what() + ": ");
  }
  if (!out.status.success()) {
    throw std::runtime_error("openssl: " + out.status.text() + ": " +
                             proc::truncateOutput(out.output, kErrorOutputBytes));
  }
}

// Moves a finished file over its final name; the new file is complete
// before the old one goes.
void install(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw std::runtime_error("install " + to + ": " + errnoText(errno));
  }
}

void writeExtFile(const std::string& path, const std::string& host) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("write " + path + ": " + errnoText(errno));
  const std::string line = "subjectAltName=DNS:" + host + "\n";
  const ssize_t n = ::write(fd, line.data(), line.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("write " + path + ": " + (n < 0 ? errnoText(err) : "short write"));
  }
}

// The authority, with the directory's lock held.
async::Task<void> ensureCALocked(const ctx::Ctx& c, const std::string& certsDir) {
  const std::string key = certsDir + "/ca.key";
  const std::string cert = certsDir + "/ca.crt";
  if (fileExists(cert) && fileExists(key)) co_return;
  const std::string newKey = key + ".new";
  const std::string newCert = cert + ".new";
  RemoveOnExit temporaries({newKey, newCert});
  std::vector<std::string> args{"req",     "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", newKey,
                                "-out",    newCert, "-days",   kCADays,    "-subj",  kCASubject};
  co_await runOpenSSL(c, std::move(args));
  ::chmod(newKey.c_str(), 0600);  // a second guard; the umask made it so
  ::chmod(newCert.c_str(), 0644);
  install(newKey, key);
  install(newCert, cert);
}

async::Task<std::string> readOutput(const ctx::Ctx& c, std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = "openssl";
  spec.args = std::move(args);
  proc::Output out = co_await proc::run(c, std::move(spec), kCaptureBytes);
  if (!out.status.success()) throw std::runtime_error("openssl: " + out.status.text());
  co_return out.output;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read " + path + ": " + errnoText(errno));
  std::ostringstream body;
  body << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read " + path + ": read error");
  return body.str();
}

}  // namespace

async::Task<void> handleCacheCA(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", "invalid cache id");
  const db::Params params{id, t.ID};
  db::Result row = co_await s.pool().exec(r.ctx, kSelectCacheTLS, params);
  if (row.empty()) co_return writeErr(w, 404, "cache not found");
  if (!row.boolean(0, 0)) co_return writeErr(w, 404, "TLS is not enabled for this cache");
  // The cache's own pair is read too: a download for a cache whose pair is
  // gone fails rather than hand out an authority nothing was issued by.
  const CacheCertPaths paths = cacheCertPaths(s.cfg().CertsDir, id);
  const std::string caCert = readFile(paths.caCert);
  readFile(paths.cert);
  readFile(paths.key);
  w.status = 200;
  w.headers.set("Content-Type", "application/x-pem-file");
  w.headers.set("Content-Disposition", "attachment; filename=quorvel-ca.crt");
  w.body = std::string(text::goTrimSpace(caCert)) + "\n";
}

CacheCertPaths cacheCertPaths(const std::string& certsDir, const std::string& cacheID) {
  return {certsDir + "/ca.crt", certsDir + "/caches/" + cacheID + ".crt", certsDir + "/caches/" + cacheID + ".key"};
}

async::Task<void> ensureCacheCA(ctx::Ctx c, std::string certsDir) {
  CertsLock lock = co_await lockCertsDir(c, certsDir);
  co_await ensureCALocked(c, certsDir);
}

async::Task<void> ensureCacheCert(ctx::Ctx c, std::string certsDir, std::string host, std::string cacheID) {
  CertsLock lock = co_await lockCertsDir(c, certsDir);
  co_await ensureCALocked(c, certsDir);
  const CacheCertPaths paths = cacheCertPaths(certsDir, cacheID);
  if (fileExists(paths.cert) && fileExists(paths.key) && !co_await certExpiringSoon(paths.cert)) co_return;

  // Everything new is made beside the pair in use and moved over it only
  // once signed: a failed renewal leaves a working pair working.
  const std::string base = certsDir + "/caches/" + cacheID;
  const std::string newKey = base + ".key.new";
  const std::string newCert = base + ".crt.new";
  const std::string csr = base + ".csr";
  const std::string ext = base + ".ext";
  RemoveOnExit temporaries({csr, ext, newKey, newCert});
  writeExtFile(ext, host);
  std::vector<std::string> request{"req",  "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                   newKey, "-out", csr,       "-subj",    "/CN=" + host};
  co_await runOpenSSL(c, std::move(request));
  std::vector<std::string> sign{"x509", "-req",    "-in",       csr,     "-CA",  certsDir + "/ca.crt",
                                "-CAkey", certsDir + "/ca.key", "-CAcreateserial", "-out", newCert,
                                "-days",  kCertDays,            "-extfile",        ext};
  co_await runOpenSSL(c, std::move(sign));
  ::chmod(newKey.c_str(), 0600);
  ::chmod(newCert.c_str(), 0644);
  install(newKey, paths.key);
  install(newCert, paths.cert);
}

async::Task<bool> certExpiringSoon(std::string path) {
  // Bound to no request: the probe runs to its own time limit.
  ctx::Ctx probe = ctx::Context::withTimeout(ctx::Context::background(), kProbeTimeout);
  std::string out;
  try {
    std::vector<std::string> args{"x509", "-in", path, "-noout", "-enddate"};
    out = co_await readOutput(probe, std::move(args));
  } catch (const std::exception&) {
    co_return true;
  }
  const std::size_t at = out.find("notAfter=");
  if (at == std::string::npos) co_return true;
  std::string_view rest(out);
  rest.remove_prefix(at + std::string_view("notAfter=").size());
  const std::optional<int64_t> end = parseCertTime(text::goTrimSpace(rest));
  if (!end) co_return true;
  co_return *end - static_cast<int64_t>(std::time(nullptr)) < kRenewWithinSeconds;
}

std::optional<int64_t> parseCertTime(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::size_t i = 0;
  auto skipSpaces = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] == ' ') ++i;
    return i > from;
  };
  auto digits = [&](std::size_t minCount, std::size_t maxCount) -> std::optional<int> {
    std::size_t n = 0;
    int value = 0;
    while (i < text.size() && n < maxCount && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++n;
    }
    if (n < minCount) return std::nullopt;
    return value;
  };
  auto literal = [&](char ch) {
    if (i >= text.size() || text[i] != ch) return false;
    ++i;
    return true;
  };

  if (text.size() < 3) return std::nullopt;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (text.substr(0, 3) == kMonths[m]) month = m;
  }
  if (month < 0) return std::nullopt;
  i = 3;
  if (!skipSpaces()) return std::nullopt;
  const std::optional<int> day = digits(1, 2);
  if (!day || !skipSpaces()) return std::nullopt;
  const std::optional<int> hour = digits(2, 2);
  if (!hour || !literal(':')) return std::nullopt;
  const std::optional<int> minute = digits(2, 2);
  if (!minute || !literal(':')) return std::nullopt;
  const std::optional<int> second = digits(2, 2);
  if (!second || !skipSpaces()) return std::nullopt;
  const std::optional<int> year = digits(4, 4);
  if (!year || !skipSpaces()) return std::nullopt;
  if (text.substr(i) != "GMT") return std::nullopt;
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  const std::time_t at = ::timegm(&tm);
  // timegm normalises: "Feb 30" comes back as a day of March.
  if (tm.tm_mday != *day || tm.tm_mon != month) return std::nullopt;
  return static_cast<int64_t>(at);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace quorvel::api::services
