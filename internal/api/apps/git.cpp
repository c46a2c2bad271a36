// git push-to-deploy: repositories, the smart HTTP bridge, push notices.
#include "internal/api/apps/git.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/api/apps/build_deployments.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/authenticator.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/base64.h"
#include "internal/db/db.h"
#include "internal/git/git.h"
#include "internal/log/logger.h"
#include "internal/proc/proc.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"

namespace quorvel::api::apps {

namespace asio = boost::asio;

namespace {

const char* const kSelectAppSlug = "SELECT slug FROM apps WHERE id = $1 AND tenant_id = $2";
const char* const kSelectAppBySlug = "SELECT id FROM apps WHERE tenant_id = $1 AND slug = $2";
const char* const kSelectAppByTenantSlug =
    "SELECT a.tenant_id, a.id FROM apps a JOIN tenants t ON t.id = a.tenant_id WHERE t.slug = $1 AND a.slug = $2";

constexpr std::string_view kAPIKeyPrefix = "quorv_";
constexpr const char* kGitRealm = "Basic realm=\"quorvel git\"";
// The services git http-backend is asked for; anything else under a
// repository (dumb-protocol files) is not served.
constexpr std::string_view kGitSuffixes[] = {"/info/refs", "/git-upload-pack", "/git-receive-pack"};
// The record of an answer the bridge had to cut.
constexpr const char* kAnswerCut = "git http-backend: answer cut";
// The bridge's reads and writes.
constexpr std::size_t kChunk = 64 << 10;
// A header block longer than this is not one git http-backend writes.
constexpr std::size_t kMaxHeaderBlock = 64 << 10;
// The query string goes to the program as one environment string, which the
// kernel takes up to 128 KiB (with its name); git's own are a few bytes.
constexpr std::size_t kMaxQueryString = (128 << 10) - sizeof("QUERY_STRING=");

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- the bridge to git http-backend ----

// One exchange with git http-backend. The program writes its header block
// before it reads any input, so the handler reads that block alone; the
// answer's stream then copies the output to the client while a pump writes
// the rest of the request body to the program's input. Both move at once,
// or a large push would fill one pipe while its reader waits on the other.
// Every read of the body happens inside the handler or its stream, while
// the request is alive. Error output is drained from the start.
struct Bridge {
  std::unique_ptr<proc::Child> child;
  // What the child runs under (the request's context: its end kills the
  // child), and what a cut answer's record names.
  ctx::Ctx ctx;
  log::Logger* log = nullptr;
  AnswerOf which;
  std::shared_ptr<http::BodyReader> body;
  std::string firstInput;  // body bytes read by the handler, not yet passed on
  bool bodyDone = false;
  std::string buffered;  // output read, not yet passed on
  bool outputEnded = false;
  int helpers = 0;  // pump and drain still running
  asio::steady_timer helpersDone;

  explicit Bridge(asio::any_io_executor exec) : helpersDone(exec, asio::steady_timer::time_point::max()) {}

  void helperEnded() {
    --helpers;
    helpersDone.cancel();
  }
  async::Task<void> joinHelpers() {
    while (helpers > 0) {
      boost::system::error_code ec;
      helpersDone.expires_at(asio::steady_timer::time_point::max());
      co_await helpersDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  // Kills the program, waits for the helpers and reaps it.
  async::Task<void> abandon() {
    child->kill();
    child->closeStdin();
    co_await joinHelpers();
    co_await child->wait();
  }

  // The CGI header block, without the blank line that ends it; what follows
  // stays in `buffered` for the answer's stream. nullopt when the output
  // ends first or the block grows past kMaxHeaderBlock. Each byte is
  // searched once, so a program that writes header lines without end costs
  // linear work up to the bound, then nothing.
  async::Task<std::optional<std::string>> readHeaderBlock() {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    std::size_t searched = 0;
    for (;;) {
      const std::size_t from = searched >= kEnd.size() - 1 ? searched - (kEnd.size() - 1) : 0;
      if (auto at = buffered.find(kEnd, from); at != std::string::npos) {
        if (at > kMaxHeaderBlock) co_return std::nullopt;
        std::string block = buffered.substr(0, at);
        buffered.erase(0, at + kEnd.size());
        co_return block;
      }
      searched = buffered.size();
      if (outputEnded || buffered.size() > kMaxHeaderBlock) co_return std::nullopt;
      co_await fill();
    }
  }

  async::Task<void> fill() {
    std::size_t have = buffered.size();
    buffered.resize(have + kChunk);
    boost::system::error_code ec;
    std::size_t got = co_await child->stdoutPipe().async_read_some(asio::buffer(buffered.data() + have, kChunk),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
    buffered.resize(have + got);
    if (ec) outputEnded = true;
  }
};

// The request body into the program's input, then end of file. A body that
// breaks off ends the input early: the program sees a short request.
async::Task<void> pumpBody(std::shared_ptr<Bridge> b) {
  std::string chunk = std::move(b->firstInput);
  bool more = !b->bodyDone;
  try {
    for (;;) {
      if (!chunk.empty()) {
        boost::system::error_code ec;
        co_await asio::async_write(b->child->stdinPipe(), asio::buffer(chunk),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;  // the program stopped reading
      }
      if (!more) break;
      chunk.clear();
      if (co_await b->body->readSome(chunk, kChunk) == 0) break;
    }
  } catch (const http::BodyError&) {
    // The client's upload broke off: git reads the end of its input and
    // answers for itself.
  }
  b->child->closeStdin();
}

// git http-backend's messages are not part of the answer; read them so the
// program never waits on a full pipe.
async::Task<void> drainErrors(std::shared_ptr<Bridge> b) {
  std::string scratch(kChunk, '\0');
  for (;;) {
    boost::system::error_code ec;
    co_await b->child->stderrPipe().async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

void startHelper(const std::shared_ptr<Bridge>& b, async::Task<void> task) {
  ++b->helpers;
  asio::co_spawn(b->helpersDone.get_executor(), std::move(task), [b](std::exception_ptr) { b->helperEnded(); });
}

// Why an answer whose program did not end well is cut: the request's time
// ran out (which killed the program), or the program's own exit status; ""
// when the client went away.
std::string programCut(const Bridge& b, const proc::ExitStatus& status) {
  if (status.killed) return cutCause(b.ctx);
  return status.text();
}

// The answer's stream: the rest of the program's output to the client as it
// arrives, the body to its input meanwhile; then the program is reaped. A
// client that goes away kills it. An answer is complete only when the
// program exited 0: the end of the output of a program that was killed or
// failed is no end of the answer, and the client must see it cut.
async::Task<void> copyOutput(std::shared_ptr<Bridge> b, http::BodyWriter& out) {
  startHelper(b, pumpBody(b));
  std::exception_ptr failure;
  try {
    for (;;) {
      if (!b->buffered.empty()) {
        std::string piece = std::move(b->buffered);
        b->buffered.clear();
        co_await out.write(piece);
      }
      if (b->outputEnded) break;
      co_await b->fill();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await b->abandon();
    // A write the write limit ended is the time's doing, not the client's.
    cutIfTimeRanOut(*b->log, kAnswerCut, b->which, b->ctx);
    std::rethrow_exception(failure);
  }
  co_await b->joinHelpers();
  const proc::ExitStatus status = co_await b->child->wait();
  if (!status.success()) cutAnswer(*b->log, kAnswerCut, b->which, programCut(*b, status));
}

async::Task<void> gitHTTPBackend(Server& s, Response& w, Request& r, std::string pathInfo) {
  if (r.rawQuery.size() > kMaxQueryString) throw ClientError(414, "query string too long");
  const config::Config& cfg = s.cfg();
  proc::Spec spec;
  spec.program = "git";
  spec.args = {"http-backend"};
  spec.env = {
      {"GIT_PROJECT_ROOT", cfg.GitRoot},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"PATH_INFO", pathInfo},
      {"REMOTE_ADDR", r.remoteAddr},
      {"CONTENT_TYPE", r.headers.get("Content-Type")},
      {"QUERY_STRING", r.rawQuery},
      {"REQUEST_METHOD", r.method},
      {"GATEWAY_TOKEN", cfg.GatewayToken},
      // Git clients compress larger fetch requests; the program inflates
      // them only when told how they are encoded.
      {"HTTP_CONTENT_ENCODING", r.headers.get("Content-Encoding")},
  };
  // Where the hook sends its notice now: the loopback notice listener when
  // the internal one speaks TLS, else the internal listener as configured
  // today (a hook written under an older port setting still reaches it).
  std::string noticeURL = s.gitNoticeURL();
  if (noticeURL.empty()) noticeURL = gitNoticeURL(cfg.InternalBind);
  spec.env.emplace_back("QUORVEL_GIT_NOTICE_URL", noticeURL);
  spec.in = proc::Stdio::Pipe;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Pipe;

  auto exec = co_await asio::this_coro::executor;
  auto bridge = std::make_shared<Bridge>(exec);
  bridge->body = r.body;
  bridge->ctx = r.ctx;
  bridge->log = &s.logger();
  bridge->which = answerOf(w, r);
  bridge->child = proc::Child::start(exec, spec, r.ctx);
  startHelper(bridge, drainErrors(bridge));

  // The first read answers a client that waits for "100 Continue", which
  // must go out before the answer's own header.
  std::exception_ptr bodyFailure;
  try {
    std::size_t got = co_await r.body->readSome(bridge->firstInput, kChunk);
    std::optional<std::uint64_t> declared = r.body->declaredLength();
    bridge->bodyDone = got == 0 || (declared && got >= *declared);
  } catch (const http::BodyError&) {
    bodyFailure = std::current_exception();
  }
  if (bodyFailure) {
    co_await bridge->abandon();
    std::rethrow_exception(bodyFailure);
  }

  std::optional<std::string> header = co_await bridge->readHeaderBlock();
  if (!header) {
    co_await bridge->abandon();
    w.status = 502;
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    w.body = "git http-backend failed";
    if (!bridge->bodyDone) w.headers.set("Connection", "close");
    co_return;
  }

  std::string_view block = *header;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    if (line.rfind("Status:", 0) == 0) {
      std::string_view rest = text::goTrimSpace(line.substr(7));
      std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
      int status = 0;
      auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), status);
      if (err == std::errc() && end == word.data() + word.size() && !word.empty()) w.status = status;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    w.headers.add(text::goTrimSpace(line.substr(0, colon)), text::goTrimSpace(line.substr(colon + 1)));
  }
  // The stream reads the rest of the body; the transport must not take it
  // for the start of a next request.
  if (!bridge->bodyDone) w.headers.set("Connection", "close");
  w.stream = [bridge](http::BodyWriter& out) { return copyOutput(bridge, out); };
}

}  // namespace

std::string gitNoticeURL(const std::string& internalBind) {
  auto colon = internalBind.rfind(':');
  std::string port = colon == std::string::npos ? "" : internalBind.substr(colon);
  return "http://127.0.0.1" + port + "/v1/gateway/git-received";
}

GitCredential gitCredential(const Request& r) {
  GitCredential cred;
  if (std::string bearer = auth::TokenFromHeader(r); !bearer.empty()) {
    cred.key = std::move(bearer);
    cred.present = true;
    return cred;
  }
  // HTTP basic authentication as browsers and git send it: the scheme's
  // name in any case, then base64 of "user:password".
  std::string header = r.headers.get("Authorization");
  constexpr std::string_view kBasic = "Basic ";
  if (header.size() < kBasic.size() || !text::equalFold(std::string_view(header).substr(0, kBasic.size()), kBasic)) {
    return cred;
  }
  std::string decoded, err;
  if (!crypto::base64Decode(std::string_view(header).substr(kBasic.size()), decoded, err)) return cred;
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return cred;
  std::string user = decoded.substr(0, colon);
  std::string password = decoded.substr(colon + 1);
  cred.present = true;
  cred.key = user.rfind(kAPIKeyPrefix, 0) == 0 ? user : password;
  return cred;
}

async::Task<void> handleEnableGit(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", "invalid app id");
  model::Tenant tenant = tenantFrom(r);

  const db::Params params{id, tenant.ID};
  db::Result res = co_await s.pool().exec(r.ctx, kSelectAppSlug, params);
  if (res.empty()) co_return writeErr(w, 404, "app not found");
  const std::string appSlug = res.str(0, 0);

  co_await git::EnsureRepo(r.ctx, s.cfg().GitRoot, tenant.Slug, appSlug, gitNoticeURL(s.cfg().InternalBind));

  const std::string path = "/git/" + tenant.Slug + "/" + appSlug + ".git";
  const std::string host = s.cfg().PublicHost.empty() ? "localhost" : s.cfg().PublicHost;
  nlohmann::ordered_json out = {
      {"enabled", "true"}, {"path", path}, {"host", host}, {"remote", host + path}, {"repo_slug", appSlug}};
  writeJSON(w, 200, out);
}

async::Task<void> handleGitSmart(Server& s, Response& w, Request& r) {
  // The shape of the path is checked before anything else, credentials
  // included.
  std::string_view rest = r.path;
  if (rest.rfind("/git/", 0) == 0) rest.remove_prefix(5);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) co_return writeErr(w, 404, "not found");
  const std::string tenantSegment(rest.substr(0, slash));
  std::string_view afterTenant = rest.substr(slash + 1);
  auto dotGit = afterTenant.find(".git");
  if (dotGit == std::string_view::npos) co_return writeErr(w, 404, "not found");
  const std::string appSlug(afterTenant.substr(0, dotGit));
  const std::string suffix(afterTenant.substr(dotGit + 4));
  bool served = false;
  for (std::string_view known : kGitSuffixes) served = served || suffix == known;
  if (!served) co_return writeErr(w, 404, "not found");

  GitCredential cred = gitCredential(r);
  if (!cred.present) {
    w.headers.set("WWW-Authenticate", kGitRealm);
    co_return writeErr(w, 401, "authentication required");
  }
  model::Tenant tenant;
  try {
    tenant = co_await s.authenticator().Authenticate(r.ctx, cred.key);
  } catch (...) {
    warnBestEffortFailed(s.logger(), "git: credential lookup");
    // 401 for any failure: git clients know no other refusal of a
    // credential, and a failed lookup must not admit one.
    co_return writeErr(w, 401, "unauthorized");
  }
  if (tenant.Slug != tenantSegment) {
    std::string head = cred.key.size() > 8 ? cred.key.substr(0, 8) + "\xE2\x80\xA6" : cred.key;
    s.logger().warn("git 403 debug",
                    {{"tenant_slug", tenant.Slug}, {"url_slug", tenantSegment}, {"token_head", head}, {"path", r.path}});
    co_return writeErr(w, 403, "forbidden");
  }

  try {
    const db::Params params{tenant.ID, appSlug};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectAppBySlug, params);
    if (res.empty()) co_return writeErr(w, 404, "app not found");
  } catch (...) {
    warnBestEffortFailed(s.logger(), "git: application lookup");
    // 404 for any failure: the bridge serves only a repository known to be
    // the caller's.
    co_return writeErr(w, 404, "app not found");
  }
  if (!dirExists(git::repoPath(s.cfg().GitRoot, tenantSegment, appSlug))) {
    co_return writeErr(w, 404, "git not enabled for this app");
  }
  co_await gitHTTPBackend(s, w, r, "/" + tenantSegment + "/" + appSlug + ".git" + suffix);
}

async::Task<void> handleGitReceived(Server& s, Response& w, Request& r) {
  std::string tenantSlug, appSlug, commit;
  JsonRecord body;
  body.field("tenant", &tenantSlug).field("app", &appSlug).field("commit", &commit);
  co_await requireJSON(r, body);
  if (tenantSlug.empty() || appSlug.empty()) co_return writeErr(w, 400, "tenant and app required");

  std::string tenantID, appID;
  try {
    const db::Params params{tenantSlug, appSlug};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectAppByTenantSlug, params);
    if (res.empty()) co_return writeErr(w, 404, "app not found");
    tenantID = res.str(0, 0);
    appID = res.str(0, 1);
  } catch (...) {
    warnBestEffortFailed(s.logger(), "git push notice: application lookup");
    // 404 for any failure: a notice builds only an application it names
    // exactly, and the hook does not retry on either answer.
    co_return writeErr(w, 404, "app not found");
  }

  if (commit.empty()) {
    // A commit the repository cannot name still builds: the hook's push
    // happened, and "unknown" says so in the deployment.
    auto head = [&]() -> async::Task<void> {
      commit = co_await git::Head(r.ctx, git::repoPath(s.cfg().GitRoot, tenantSlug, appSlug));
    };
    if (!co_await bestEffort(s.logger(), "git notice: repository head", head)) commit = "unknown";
  }

  const std::string id = auth::newUUID();
  co_await insertBuildDeployment(s, r.ctx, id, appID, tenantID, "git", commit);
  s.logger().info("git push received, build deployment created", {{"deployment", id}, {"app", appID}, {"commit", commit}});
  writeJSON(w, 204);
}

}  // namespace quorvel::api::apps
