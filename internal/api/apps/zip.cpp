// Zip upload deploys.
#include "internal/api/apps/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/api/apps/build_deployments.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/git/git.h"
#include "internal/http/multipart.h"
#include "internal/log/logger.h"
#include "internal/text/go_text.h"

namespace quorvel::api::apps {

namespace {

// Matches the app only within the caller's tenant, so another tenant's app id gets the same 404 as
// a missing one.
const char* const kSelectAppSlug = "SELECT slug FROM apps WHERE id = $1 AND tenant_id = $2";

constexpr const char* kErrNoFileField = "expected multipart field 'file'";
// Each multipart read asks for at most 64 KiB, so one chunk is held in memory at a time.
constexpr std::size_t kChunk = 64 << 10;

std::string errnoText(int err) { return std::strerror(err); }

// The upload's temporary file, closed and removed whatever the outcome.
class TempFile {
 public:
  TempFile() = default;
  // A file that was never created has fd_ at -1 and an empty path, so the destructor does nothing
  // for it.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // In the system's temporary directory ($TMPDIR, else /tmp), named
  // quorvel-zip-<random>.zip. Returns "" or the error.
  std::string create() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/quorvel-zip-XXXXXX.zip";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The suffix length 4 keeps ".zip" after the six random characters, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    fd_ = ::mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd_ < 0) return "create temporary file: " + errnoText(errno);
    path_ = name.data();
    return "";
  }
  // Page-cache writes of one body chunk: short enough for the loop.
  std::string write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // A write interrupted by a signal is retried; a partial write drops the written prefix and
      // loops on the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "write " + path_ + ": " + errnoText(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return "";
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The first file part named "file" of the form, copied into the temporary
// file; the rest of the form is read to its end and dropped. Returns the
// part's file name, or nullopt when the form cannot be read or has no such
// part. bytes counts what was copied.
async::Task<std::optional<std::string>> receiveFilePart(Request& r, TempFile& tmp, std::uint64_t& bytes,
                                                        std::string& spoolErr) {
  std::optional<std::string> boundary = http::formDataBoundary(r.headers.get("Content-Type"));
  if (!boundary) co_return std::nullopt;
  // A declared body over 65 MiB is refused before any byte is read; it reaches the caller as a
  // missing file part.
  if (auto declared = r.body->declaredLength(); declared && *declared > kMaxZipBody) co_return std::nullopt;
  http::MultipartReader form(*r.body, *boundary, kMaxZipBody);
  std::optional<std::string> fileName;
  try {
    while (co_await form.nextPart()) {
      std::optional<http::Disposition> d = http::parseDisposition(form.partHeaders().get("Content-Disposition"));
      // Parts after the first matching file, and parts that are not named file uploads, are
      // skipped without being copied.
      if (fileName || !d || d->type != "form-data" || d->name != "file" || !d->filename || d->filename->empty()) {
        continue;
      }
      // Only the last element of the name a client sent counts.
      std::string name = *d->filename;
      // "src/app.zip" becomes "app.zip"; a name ending in "/" keeps its whole text and later fails
      // the extension check.
      if (auto slash = name.find_last_of('/'); slash != std::string::npos && slash + 1 < name.size()) {
        name = name.substr(slash + 1);
      }
      fileName = name;
      std::string chunk;
      for (;;) {
        chunk.clear();
        std::size_t n = co_await form.readPart(chunk, kChunk);
        if (n == 0) break;
        bytes += n;
        // After the first failed write, chunks are still read so the form is consumed to its end,
        // but nothing more is written; bytes keeps counting.
        if (spoolErr.empty()) spoolErr = tmp.write(chunk);
      }
    }
  } catch (const http::MultipartError&) {
    co_return std::nullopt;
  } catch (const http::BodyError&) {
    co_return std::nullopt;
  }
  co_return fileName;
}

// Case-insensitive, so "SITE.ZIP" passes.
bool endsWithZip(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".zip";
}

// Checked on the cleaned name: "a/../../x" cleans to "../x" and "/etc/x" stays rooted, so both are
// refused, while "a/../x" cleans to "x" and passes.
bool unsafeName(const std::string& cleaned) {
  return cleaned == ".." || cleaned.rfind("../", 0) == 0 || cleaned.rfind("/", 0) == 0 ||
         cleaned.find("/../") != std::string::npos;
}

}  // namespace

std::string cleanPath(const std::string& name) {
  const bool rooted = !name.empty() && name[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The <= lets the text after the last slash count as an element; a trailing "/" yields an empty
  // element, which is skipped.
  while (i <= name.size()) {
    std::size_t slash = name.find('/', i);
    if (slash == std::string::npos) slash = name.size();
    std::string elem = name.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the previous element unless that is itself ".."; at the start of a relative
      // path it is kept ("../../x"), at the root it is dropped ("/../x" gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string uploadsDir(const std::string& gitRoot, const std::string& tenantSlug) {
  auto slash = gitRoot.find_last_of('/');
  // "/srv/git" gives "/srv", "/git" gives "/", and a root with no slash gives ".", so "/srv/git"
  // with slug "acme" yields "/srv/uploads/acme".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : gitRoot.substr(0, slash);
  if (parent.back() != '/') parent += "/";
  return parent + "uploads/" + tenantSlug;
}

std::string validateZipFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "stat: " + errnoText(errno);
  // Shorter than an end-of-central-directory record: libzip would take it
  // for a new, empty archive.
  if (st.st_size < 22) return "invalid zip archive";
  // libzip takes over the descriptor it is given; a duplicate keeps ours.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return "dup: " + errnoText(errno);
  // The duplicate shares the file offset left at the end by spooling, so the archive is rewound
  // before libzip reads it.
  if (::lseek(dup, 0, SEEK_SET) < 0) {
    ::close(dup);
    return "seek: " + errnoText(errno);
  }
  int zerr = 0;
  zip_t* za = ::zip_fdopen(dup, ZIP_RDONLY, &zerr);
  if (!za) {
    ::close(dup);
    return "invalid zip archive";
  }
  std::string verdict;
  zip_int64_t count = ::zip_get_num_entries(za, 0);
  if (count < 0) {
    verdict = "invalid zip archive";
  } else if (count > kMaxZipEntries) {
    verdict = "zip has too many entries (max " + std::to_string(kMaxZipEntries) + ")";
  } else {
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t zs;
      zip_stat_init(&zs);
      // Raw names are checked as stored in the archive, with no character-set conversion.
      if (::zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &zs) != 0 ||
          !(zs.valid & ZIP_STAT_NAME)) {
        verdict = "invalid zip archive";
        break;
      }
      std::uint64_t size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
      // An entry alone over 2 GiB pins total just past the limit instead of adding; otherwise
      // total and size are each at most 2 GiB, so the sum cannot overflow. Entries with no
      // declared size count as 0.
      total = size > kMaxZipExpanded ? kMaxZipExpanded + 1 : total + size;
      if (total > kMaxZipExpanded) {
        verdict = "zip expands to more than 2 GiB";
        break;
      }
      std::string name = zs.name;
      if (unsafeName(cleanPath(name))) {
        verdict = "zip entry has unsafe path: " + text::goQuote(name);
        break;
      }
    }
  }
  ::zip_discard(za);
  return verdict;
}

std::string copyFile(int sourceFd, const std::string& target, unsigned mode) {
  // The validation read moved the shared offset, so the copy starts from the beginning again.
  if (::lseek(sourceFd, 0, SEEK_SET) < 0) return "seek: " + errnoText(errno);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) return "open " + target + ": " + errnoText(errno);
  std::string failure;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(sourceFd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read: " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = "write " + target + ": " + errnoText(errno);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (!failure.empty()) break;
  }
  if (!failure.empty()) {
    ::close(out);
    ::unlink(target.c_str());
    return failure;
  }
  if (::close(out) != 0) return "close " + target + ": " + errnoText(errno);
  return "";
}

async::Task<void> handleZipDeploy(Server& s, Response& w, Request& r) {
  const std::string appID = requirePathUUID(r, "id", "invalid app id");
  model::Tenant tenant = tenantFrom(r);
  {
    const db::Params params{appID, tenant.ID};
    // The app is checked before the body is read, so an unknown app is answered without receiving
    // the upload.
    db::Result res = co_await s.pool().exec(r.ctx, kSelectAppSlug, params);
    if (res.empty()) co_return writeErr(w, 404, "app not found");
  }

  // The file part goes straight to the temporary file as it arrives; the
  // rest of the form is read only to know that it is whole.
  TempFile tmp;
  if (std::string err = tmp.create(); !err.empty()) co_return writeErrStatus(w, err);
  std::uint64_t bytes = 0;
  std::string spoolErr;
  std::optional<std::string> fileName = co_await receiveFilePart(r, tmp, bytes, spoolErr);
  // Checks run in this order: unreadable form or no file part, wrong extension, failed spooling,
  // then size over 64 MiB (413); the 1 MiB gap to the body limit leaves room for the form's own
  // headers.
  if (!fileName) co_return writeErr(w, 400, kErrNoFileField);
  if (!endsWithZip(*fileName)) co_return writeErr(w, 400, "only .zip files are accepted");
  if (!spoolErr.empty()) co_return writeErrStatus(w, spoolErr);
  if (bytes > kMaxZipFile) co_return writeErr(w, 413, "zip too large (max " + std::to_string(kMaxZipFile >> 20) + " MiB)");

  const int fd = tmp.fd();
  // fd is captured by value; tmp lives in this coroutine's frame until the handler returns, so the
  // descriptor stays open while the offloaded work uses it.
  auto validate = [fd] { return validateZipFile(fd); };
  std::string verdict = co_await async::offload(validate);
  if (!verdict.empty()) co_return writeErr(w, 400, verdict);

  const std::string dir = uploadsDir(s.cfg().GitRoot, tenant.Slug);
  git::mkdirAll(dir, 0750);
  // One UUID names both the deployment and the stored file, so the row records "<id>.zip" relative
  // to the tenant's uploads directory.
  const std::string id = auth::newUUID();
  const std::string stored = id + ".zip";
  const std::string target = dir + "/" + stored;
  // target is captured by reference; the handler awaits the copy before target leaves scope.
  auto store = [fd, &target] { return copyFile(fd, target, 0640); };
  std::string copyErr = co_await async::offload(store);
  if (!copyErr.empty()) co_return writeErrStatus(w, copyErr);

  try {
    co_await insertBuildDeployment(s, r.ctx, id, appID, tenant.ID, "zip", stored);
  } catch (...) {
    // No row names the archive: it must not stay behind.
    ::unlink(target.c_str());
    // The insert's error is passed on unchanged once the stored archive has been removed.
    throw;
  }
  s.logger().info("zip source uploaded, build deployment created",
                  {{"deployment", id}, {"app", appID}, {"file", *fileName}});
  // ordered_json keeps "status" ahead of "id" in the response body.
  nlohmann::ordered_json out = {{"status", "pending"}, {"id", id}};
  writeJSON(w, 201, out);
}

}  // namespace quorvel::api::apps
