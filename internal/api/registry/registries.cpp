// The internal image registry: CI credentials, repositories, statistics and
// garbage collection, the tokens this server signs for the registry, and the
// tag cleanup of images that an application's history evicted.
#include "internal/api/registry/registries.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/api/registry/images.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/base64.h"
#include "internal/db/db.h"
#include "internal/http/message.h"
#include "internal/log/logger.h"
#include "internal/text/ascii.h"

namespace quorvel::api::registry {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kInsertRegistryCredential =
    "INSERT INTO registry_credentials (name, scopes, secret_hash) VALUES ($1, $2::jsonb, $3)";
const char* const kListRegistryCredentials = "SELECT name, scopes FROM registry_credentials ORDER BY name";
const char* const kDeleteRegistryCredential = "DELETE FROM registry_credentials WHERE name = $1";
// Whether anything outside the application still names the image: another
// application's history or image, or a deployment of another application in
// any status (a stopped one may be redeployed from its image).
const char* const kImageReferencedElsewhere =
    "SELECT EXISTS (SELECT 1 FROM app_images WHERE image = $1 AND app_id <> $2) "
    "OR EXISTS (SELECT 1 FROM apps WHERE image = $1 AND id <> $2) "
    "OR EXISTS (SELECT 1 FROM deployments WHERE image = $1 AND app_id <> $2) AS referenced";

// The header part is the same for every token.
constexpr std::string_view kTokenHeader = R"({"alg":"HS256","typ":"registry-token"})";
constexpr const char* kTokenSubject = "cp";
constexpr std::chrono::seconds kTokenLifetime{300};

// Limits of the registry calls: plain calls, a repository deletion (every
// blob of the repository), a garbage collection (the whole store).
constexpr std::chrono::milliseconds kRegistryCallLimit = 30s;
constexpr std::chrono::milliseconds kRepoDeleteLimit = 120s;
constexpr std::chrono::milliseconds kGCLimit = 600s;
// The registry's answers are read whole; a catalogue of this size holds
// hundreds of thousands of names.
constexpr std::size_t kMaxRegistryAnswer = std::size_t{16} << 20;

constexpr std::size_t kCredentialSecretBytes = 24;
constexpr std::size_t kCredentialNameHexDigits = 8;

struct RegistryCall {
  std::string method = "GET";
  std::string path;
  std::string repo;
  std::vector<std::string> actions;
  std::string body;
  std::string contentType;
  std::chrono::milliseconds limit = kRegistryCallLimit;
  // The registry serves several names on one address and routes by Host;
  // calls through an address-only base must name it.
  bool hostOverride = false;
};

// One signed call. Throws std::runtime_error when the token cannot be signed.
async::Task<httpclient::Result> callRegistry(const config::Config& cfg, ctx::Ctx c, RegistryCall call) {
  httpclient::Request request;
  request.method = call.method;
  std::string base = registryBase(cfg);
  request.url = base + call.path;
  request.headers.emplace_back("Authorization", "Bearer " + registryToken(cfg, call.repo, call.actions));
  if (!call.contentType.empty()) request.headers.emplace_back("Content-Type", call.contentType);
  if (call.hostOverride && base.find(cfg.RegistryHost) == std::string::npos) {
    request.headers.emplace_back("Host", cfg.RegistryHost);
  }
  request.body = std::move(call.body);
  const httpclient::Client client(httpclient::Options{call.limit, kMaxRegistryAnswer});
  co_return co_await client.fetch(c, request);
}

// Beyond a long call's own limit, for its answer to be written.
constexpr std::chrono::seconds kAnswerMargin{2};

// The registry's status line in the text that reaches only the log.
std::string unexpectedStatus(const httpclient::Response& res) { return "registry returned " + res.statusLine(); }

// The JSON value of a 200 answer, or the text of the failure: a transport
// failure, another status, a cut answer or one that is not JSON.
std::optional<Json> answerJSON(const httpclient::Result& res, std::string& err) {
  if (!res.ok()) {
    err = res.err;
    return std::nullopt;
  }
  if (res.response.status != 200) {
    err = unexpectedStatus(res.response);
    return std::nullopt;
  }
  if (res.response.truncated) {
    err = "registry answer exceeds " + std::to_string(kMaxRegistryAnswer) + " bytes";
    return std::nullopt;
  }
  auto value = json::parseFirstJSONValue(res.response.body);
  if (!value) err = "registry answer is not JSON";
  return value;
}

// A registry-wide read (catalogue, statistics): the JSON value of its 200
// answer, or nullopt with the cause in err.
async::Task<std::optional<Json>> readRegistry(Server& s, Request& r, std::string path, std::string& err) {
  std::vector<std::string> pull{"pull"};
  std::string method = "GET", repo;
  httpclient::Result res = co_await registryRequest(s, r, method, path, repo, pull);
  co_return answerJSON(res, err);
}

// JSON text without the encoder's trailing line feed, or "" when the value
// cannot be encoded.
std::string compactJSON(const Json& value) {
  std::string text = encodeJSON(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Json scopesJSON(const std::vector<registryScope>& scopes) {
  Json list = Json::array();
  for (const registryScope& sc : scopes) {
    Json actions = sc.actions ? Json(*sc.actions) : Json(nullptr);
    list.push_back(Json{{"repo", sc.repo}, {"actions", std::move(actions)}});
  }
  return list;
}

// A scope as the credential routes read it: keys it does not know are
// skipped, null actions stay null.
void bindScope(registryScope& sc, JsonRecord& rec) {
  rec.allowUnknown();
  rec.field("repo", &sc.repo);
  rec.custom("actions", [&sc](const Json& v) {
    if (v.is_null()) {
      sc.actions.reset();
      return true;
    }
    if (!v.is_array()) return false;
    std::vector<std::string> actions;
    for (const auto& a : v) {
      if (!a.is_string()) return false;
      actions.push_back(a.get<std::string>());
    }
    sc.actions = std::move(actions);
    return true;
  });
}

// A stored scopes value as the list shows it: the array, or null when the
// value is not an array of scopes.
Json storedScopes(const std::string& text) {
  auto value = json::parseFirstJSONValue(text);
  if (!value || !value->is_array()) return nullptr;
  std::vector<registryScope> scopes;
  if (!listOf<registryScope>(&scopes, bindScope)(*value)) return nullptr;
  return scopesJSON(scopes);
}

// A path segment with everything but the unreserved characters
// percent-encoded, so that tenant text can neither leave the segment nor add
// a query or fragment.
std::string escapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : segment) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0x0f]);
    }
  }
  return out;
}

// A repository name for a path: each component escaped, the "/" between
// components kept.
std::string escapeRepoPath(std::string_view repo) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = repo.find('/', start);
    out += escapeSegment(repo.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

}  // namespace

async::Task<void> handleCreateRegistryCredential(Server& s, Response& w, Request& r) {
  std::vector<registryScope> scopes;
  JsonRecord body;
  body.custom("scopes", listOf<registryScope>(&scopes, bindScope));
  std::string decodeErr = co_await decodeJSONLenient(r, body, kMaxPeerJSONBody);
  if (!decodeErr.empty() || scopes.empty()) co_return writeErr(w, 400, "scopes required");

  std::string name = "ci-" + auth::newUUID().substr(0, kCredentialNameHexDigits);
  std::string secret = auth::randToken(kCredentialSecretBytes);
  Json stored = scopesJSON(scopes);
  const db::Params params{name, compactJSON(stored), text::hexEncode(auth::HashToken(secret))};
  co_await s.pool().exec(r.ctx, kInsertRegistryCredential, params);
  writeJSON(w, 201, Json{{"name", name}, {"secret", secret}, {"scopes", std::move(stored)}});
}

async::Task<void> handleListRegistryCredentials(Server& s, Response& w, Request& r) {
  db::Result rows = co_await s.pool().exec(r.ctx, kListRegistryCredentials);
  Json list = Json::array();
  for (int i = 0; i < rows.rows(); ++i) {
    list.push_back(Json{{"name", rows.str(i, "name")}, {"scopes", storedScopes(rows.str(i, "scopes"))}});
  }
  writeJSON(w, 200, list);
}

async::Task<void> handleDeleteRegistryCredential(Server& s, Response& w, Request& r) {
  const db::Params params{r.pathValue("name")};
  co_await s.pool().exec(r.ctx, kDeleteRegistryCredential, params);
  writeJSON(w, 204);
}

async::Task<void> handleListRegistryRepos(Server& s, Response& w, Request& r) {
  std::string path = "/v2/_catalog", err;
  std::optional<Json> answer = co_await readRegistry(s, r, path, err);
  if (!answer) co_return writeErrStatus(w, err);
  if (!answer->is_object()) co_return writeErrStatus(w, "registry catalogue is not a JSON object");
  Json repos = nullptr;
  if (auto it = answer->find("repositories"); it != answer->end() && !it->is_null()) {
    if (!it->is_array()) co_return writeErrStatus(w, "registry catalogue: repositories is not an array");
    for (const auto& name : *it) {
      if (!name.is_string()) co_return writeErrStatus(w, "registry catalogue: a repository name is not a string");
    }
    repos = *it;
  }
  writeJSON(w, 200, repos);
}

async::Task<void> handleDeleteRegistryRepo(Server& s, Response& w, Request& r) {
  std::string name = r.query("name");
  if (name.empty()) {
    // A body that cannot be read leaves the name empty.
    JsonRecord body;
    body.field("name", &name);
    co_await decodeJSONLenient(r, body, kMaxPeerJSONBody);
  }
  if (name.empty()) co_return writeErr(w, 400, "name required");
  r.extendWriteDeadline(std::chrono::steady_clock::now() + kRepoDeleteLimit + kAnswerMargin);
  RequestCancellation cancellation(r.ctx);
  std::string err = co_await deleteRegistryRepo(s.cfg(), cancellation.ctx(), name);
  if (!err.empty()) co_return writeErrStatus(w, err);
  writeJSON(w, 204);
}

async::Task<void> handleRegistryStats(Server& s, Response& w, Request& r) {
  std::string path = "/v1/internal/stats", err;
  std::optional<Json> answer = co_await readRegistry(s, r, path, err);
  if (!answer) co_return writeErrStatus(w, err);
  writeJSON(w, 200, *answer);
}

async::Task<void> handleRegistryGC(Server& s, Response& w, Request& r) {
  RegistryCall call;
  call.method = "POST";
  call.path = "/v1/internal/gc";
  call.actions = {"pull"};
  call.limit = kGCLimit;
  // A collection may take up to its own limit: so may its answer.
  r.extendWriteDeadline(std::chrono::steady_clock::now() + kGCLimit + kAnswerMargin);
  RequestCancellation cancellation(r.ctx);
  httpclient::Result res = co_await callRegistry(s.cfg(), cancellation.ctx(), std::move(call));
  std::string err;
  auto answer = answerJSON(res, err);
  if (!answer) co_return writeErrStatus(w, err);
  writeJSON(w, 200, *answer);
}

std::string signRegistryToken(std::string_view key, const std::string& subject, std::chrono::seconds lifetime,
                              const std::vector<registryScope>& scopes, std::chrono::system_clock::time_point now) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + lifetime;
  const Json claims{{"exp", static_cast<long long>(exp.count())}, {"scopes", scopesJSON(scopes)}, {"sub", subject}};
  std::string claimsText = compactJSON(claims);
  if (claimsText.empty()) throw std::runtime_error("registry token: claims cannot be encoded");
  std::string signingInput = crypto::base64URLRawEncode(kTokenHeader) + "." + crypto::base64URLRawEncode(claimsText);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLen) == nullptr) {
    throw std::runtime_error("registry token: cannot sign");
  }
  return signingInput + "." +
         crypto::base64URLRawEncode(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

std::string registryToken(const config::Config& cfg, const std::string& repo, std::vector<std::string> actions) {
  const std::vector<registryScope> scopes{registryScope{repo, std::move(actions)}};
  return signRegistryToken(cfg.RegistryHMACKey, kTokenSubject, kTokenLifetime, scopes);
}

std::string registryBase(const config::Config& cfg) {
  return cfg.RegistryBase.empty() ? "http://" + cfg.RegistryHost : cfg.RegistryBase;
}

async::Task<httpclient::Result> registryRequest(Server& s, Request& r, std::string method, std::string path,
                                                std::string repo, std::vector<std::string> actions) {
  RegistryCall call;
  call.method = std::move(method);
  call.path = std::move(path);
  call.repo = std::move(repo);
  call.actions = std::move(actions);
  call.hostOverride = true;
  co_return co_await callRegistry(s.cfg(), r.ctx, std::move(call));
}

async::Task<std::string> deleteRegistryRepo(const config::Config& cfg, ctx::Ctx c, std::string repo) {
  RegistryCall call;
  call.method = "POST";
  call.path = "/v1/internal/repos/delete";
  call.repo = repo;
  call.actions = {"delete"};
  call.body = compactJSON(Json{{"repo", repo}});
  call.contentType = "application/json";
  call.limit = kRepoDeleteLimit;
  httpclient::Result res = co_await callRegistry(cfg, c, std::move(call));
  if (!res.ok()) co_return res.err;
  if (res.response.status != 200) co_return unexpectedStatus(res.response);
  co_return "";
}

async::Task<void> cleanupRegistryImage(Server& s, Request& r, std::string image, std::string appID) {
  const config::Config& cfg = s.cfg();
  if (!cfg.RegistryEnabled) co_return;
  std::string_view rest = image;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (!rest.starts_with(cfg.RegistryHost)) co_return;

  try {
    const db::Params params{image, appID};
    db::Result row = co_await s.pool().queryRow(r.ctx, kImageReferencedElsewhere, params);
    if (row.boolean(0, "referenced")) {
      s.logger().info("registry cleanup: image still referenced by another app — tag kept",
                      {{"image", image}, {"app", appID}});
      co_return;
    }
  } catch (const std::exception& e) {
    s.logger().error("registry cleanup: reference check", {{"err", e.what()}});
    co_return;
  }

  auto ref = registryRefOf(rest);
  if (!ref) co_return;

  RegistryCall call;
  call.method = "DELETE";
  // Repository and tag are tenant text: escaped, they can never reach
  // another path or add a query to a call this server signs.
  call.path = "/v2/" + escapeRepoPath(ref->repo) + "/manifests/" + escapeSegment(ref->tag);
  call.repo = ref->repo;
  call.actions = {"delete"};
  httpclient::Result res;
  try {
    res = co_await callRegistry(cfg, r.ctx, std::move(call));
  } catch (const std::exception& e) {
    s.logger().error("registry cleanup: token", {{"err", e.what()}});
    co_return;
  }
  if (!res.ok()) {
    s.logger().error("registry cleanup: delete tag", {{"repo", ref->repo}, {"tag", ref->tag}, {"err", res.err}});
    co_return;
  }
  int status = res.response.status;
  if (status == 200 || status == 202 || status == 404) {
    s.logger().info("registry cleanup: image evicted", {{"repo", ref->repo}, {"tag", ref->tag}});
  }
}

}  // namespace quorvel::api::registry
