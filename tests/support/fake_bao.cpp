#include "tests/support/fake_bao.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <cctype>
#include <stdexcept>

#include "internal/json/json.h"

namespace quorvel::testsupport {

using testing::FakeAnswer;
using testing::ReceivedRequest;

namespace {

// AES-256-GCM sizes: a 32-byte key, the 12-byte nonce GCM uses and a full 16-byte tag. A
// ciphertext is the prefix followed by base64 of nonce, encrypted body and tag.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kCiphertextPrefix = "vault:v1:";

FakeAnswer jsonAnswer(int status, const nlohmann::json& body) { return FakeAnswer::of(status, body.dump()); }

// An empty message yields {"errors": []}, which the 404 answers use.
FakeAnswer errors(int status, const std::string& message) {
  nlohmann::json list = nlohmann::json::array();
  if (!message.empty()) list.push_back(message);
  return jsonAnswer(status, {{"errors", list}});
}

FakeAnswer noContent() { return FakeAnswer::of(204, "", "text/plain"); }

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("fake bao: no random bytes");
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Only padded base64 is accepted, so the length must be a multiple of four. The buffer allows
  // three bytes per four characters: an 8-character text ending in one '=' decodes to 6 bytes,
  // less 1 for padding, giving 5.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it, and i + 2 < s.size() keeps both inside
    // the text; a lone or trailing '%' is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of name in a query text, or nullopt.
std::optional<std::string> queryValue(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  // Splits on '&' and returns the first pair whose name matches up to '=', so for "a=1&version=3"
  // the name "version" yields "3". Using pos <= size lets an empty trailing pair be checked.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.rfind(name + "=", 0) == 0) return percentDecode(pair.substr(name.size() + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

nlohmann::json parseBody(const std::string& body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  // Invalid JSON yields null instead of throwing, so the callers' is_object checks reject it.
  return doc.is_discarded() ? nlohmann::json() : doc;
}

}  // namespace

FakeBao::FakeBao(std::string token) : token_(std::move(token)) {
  server_ = std::make_unique<testing::FakeHttpServer>([this](const ReceivedRequest& r) { return handle(r); },
                                                      "127.0.0.1", 0, testing::FakeHttpServer::Serving::kConcurrently);
}

// Resetting server_ in the destructor body stops the server before any member is destroyed, so the
// handler, which captures this, cannot run against a half-destroyed object.
FakeBao::~FakeBao() { server_.reset(); }

std::string FakeBao::base() const { return server_->base(); }
int FakeBao::port() const { return server_->port(); }

void FakeBao::setHealth(Health health) {
  std::lock_guard lock(mu_);
  health_ = health;
}

void FakeBao::setLeader(std::string inHealth, std::string inLeader) {
  std::lock_guard lock(mu_);
  healthLeader_ = std::move(inHealth);
  leader_ = std::move(inLeader);
}

void FakeBao::putSecret(const std::string& path, const std::string& value) {
  std::lock_guard lock(mu_);
  // Adds a new version in the same {"value": …} shape that secret() reads back, so values put here
  // and values written over HTTP are stored alike.
  secrets_[path].push_back({nlohmann::json{{"value", value}}.dump(),
                            json::formatTimeUTC(std::chrono::system_clock::now()), false});
}

std::optional<std::string> FakeBao::secret(const std::string& path, int version) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(path);
  if (it == secrets_.end() || it->second.empty()) return std::nullopt;
  const auto& versions = it->second;
  // Versions count from 1, and zero or a negative number picks the latest: with three versions,
  // version 2 reads index 1 and version 0 reads index 2. A stored value that is not a string reads
  // as an empty string, not nullopt.
  std::size_t index = version > 0 ? static_cast<std::size_t>(version) - 1 : versions.size() - 1;
  if (index >= versions.size() || versions[index].deleted) return std::nullopt;
  nlohmann::json data = parseBody(versions[index].data);
  if (!data.is_object() || !data.contains("value") || !data["value"].is_string()) return std::string();
  return data["value"].get<std::string>();
}

int FakeBao::secretVersion(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(path);
  // Counts every stored version, deleted ones included.
  return it == secrets_.end() ? 0 : static_cast<int>(it->second.size());
}

bool FakeBao::hasKey(const std::string& name) const {
  std::lock_guard lock(mu_);
  return keys_.count(name) > 0;
}

std::string FakeBao::keyType(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(name);
  return it == keys_.end() ? "" : it->second.type;
}

void FakeBao::setSnapshot(std::string bytes) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(bytes);
  // Fixed bytes replace a generated snapshot, so both generated settings are cleared.
  generatedSize_.reset();
  generatedCut_.reset();
}

void FakeBao::setGeneratedSnapshot(std::uint64_t size, std::optional<std::uint64_t> cutAfter) {
  std::lock_guard lock(mu_);
  generatedSize_ = size;
  generatedCut_ = cutAfter;
}

// Each byte depends only on its offset, so any range of a generated snapshot can be produced or
// checked on its own; values fall in 0..250.
char FakeBao::snapshotByte(std::uint64_t offset) {
  // Not periodic in any power of two, so a piece written at the wrong
  // offset shows.
  return static_cast<char>((offset * 131 + offset / 251) % 251);
}

std::vector<ReceivedRequest> FakeBao::restores() const {
  return requestsTo("PUT", "/v1/sys/storage/raft/snapshot");
}

void FakeBao::fail(std::string method, std::string pathPrefix, Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(method), std::move(pathPrefix), std::move(fault)});
}

void FakeBao::clearFaults() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

std::vector<ReceivedRequest> FakeBao::requests() const { return server_->requests(); }

std::vector<ReceivedRequest> FakeBao::requestsTo(const std::string& method, const std::string& path) const {
  std::vector<ReceivedRequest> out;
  for (auto& r : server_->requests()) {
    // Only the part before '?' is compared, so query strings do not affect the match.
    if (r.method == method && r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

FakeAnswer FakeBao::handle(const ReceivedRequest& request) {
  const std::size_t q = request.target.find('?');
  const std::string rawPath = request.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : request.target.substr(q + 1);
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // Walking the rules backwards makes the most recently added match win. An empty method matches
    // any method, and the prefix is matched against the still percent-encoded path.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if ((it->method.empty() || it->method == request.method) && startsWith(rawPath, it->pathPrefix)) {
        fault = it->fault;
        break;
      }
    }
  }
  FakeAnswer answer;
  // A fault with neither drop nor a status still routes normally and only lends its delay, so a
  // test can slow answers without changing them.
  if (fault && (fault->drop || fault->status != 0)) {
    answer = FakeAnswer::of(fault->status, fault->body, "application/json");
    answer.drop = fault->drop;
  } else {
    // Routing sees the decoded path, while the fault match above used the raw one.
    answer = route(request.method, percentDecode(rawPath), query, request);
  }
  if (fault) answer.delay = fault->delay;
  return answer;
}

FakeAnswer FakeBao::route(const std::string& method, const std::string& path, const std::string& query,
                          const ReceivedRequest& request) {
  // Health and leader answer without a token; every route after them requires X-Vault-Token to
  // equal token_ and otherwise answers 403.
  if (path == "/v1/sys/health" && method == "GET") return health();
  // The leader address is the one set by setLeader, or this server's own base when none was set.
  if (path == "/v1/sys/leader" && method == "GET") {
    std::lock_guard lock(mu_);
    return jsonAnswer(200, {{"ha_enabled", true},
                            {"is_self", true},
                            {"leader_address", leader_ ? *leader_ : base()},
                            {"leader_cluster_address", ""}});
  }
  if (request.header("X-Vault-Token") != token_) return errors(403, "permission denied");
  if (path == "/v1/sys/storage/raft/snapshot") {
    if (method == "GET") return snapshot();
    // Restores are accepted and discarded with 204; restores() finds them among the received
    // requests.
    if (method == "PUT" || method == "POST") return noContent();
  }
  static constexpr std::string_view kSecret = "/v1/secret/";
  if (startsWith(path, kSecret)) {
    std::string rest = path.substr(kSecret.size());
    std::size_t slash = rest.find('/');
    // A path needs an engine segment and a non-empty rest: /v1/secret/data/app/db gives engine
    // "data" and path "app/db", and shorter paths fall through to 404.
    if (slash != std::string::npos && slash + 1 < rest.size()) {
      return kv(method, rest.substr(0, slash), rest.substr(slash + 1), query, request.body);
    }
  }
  static constexpr std::string_view kTransit = "/v1/transit/";
  if (startsWith(path, kTransit)) {
    std::string rest = path.substr(kTransit.size());
    std::size_t slash = rest.find('/');
    if (slash != std::string::npos && slash + 1 < rest.size()) {
      // Here the first segment is the operation and the rest is the key name:
      // /v1/transit/encrypt/k gives op "encrypt" and name "k".
      return transit(method, rest.substr(0, slash), rest.substr(slash + 1), request.body);
    }
  }
  return errors(404, "");
}

FakeAnswer FakeBao::health() const {
  std::lock_guard lock(mu_);
  // Only kHealthy reports unsealed and active; kNotJSON counts as initialised but sealed in this
  // body, although that body is never sent.
  nlohmann::json body = {{"initialized", health_ != Health::kUninitialised},
                         {"sealed", health_ != Health::kHealthy},
                         {"standby", health_ != Health::kHealthy},
                         {"performance_standby", false},
                         {"version", "2.1.0"},
                         {"cluster_name", "fake-bao"}};
  if (!healthLeader_.empty()) body["leader_address"] = healthLeader_;
  // kSealed answers 503 and kUninitialised 501, while kNotJSON leaves the switch and answers 200
  // with an HTML body instead of JSON.
  switch (health_) {
    case Health::kHealthy:
      return jsonAnswer(200, body);
    case Health::kSealed:
      return jsonAnswer(503, body);
    case Health::kUninitialised:
      return jsonAnswer(501, body);
    case Health::kNotJSON:
      break;
  }
  return FakeAnswer::of(200, "<html><body>not a secrets pool</body></html>", "text/html");
}

FakeAnswer FakeBao::snapshot() const {
  std::lock_guard lock(mu_);
  if (!generatedSize_) return FakeAnswer::of(200, snapshot_, "application/octet-stream");
  FakeAnswer answer = FakeAnswer::of(200, "", "application/octet-stream");
  answer.streamLength = *generatedSize_;
  // A cut below the size ends the stream early while streamLength still announces the full size:
  // size 1000 cut at 400 serves bytes 0..399 under a length of 1000.
  const std::uint64_t end = generatedCut_ ? std::min(*generatedCut_, *generatedSize_) : *generatedSize_;
  answer.stream = [end](std::uint64_t offset, char* out, std::size_t n) -> std::size_t {
    // Each call fills at most n bytes from offset and returns 0 once offset reaches end.
    std::size_t filled = static_cast<std::size_t>(std::min<std::uint64_t>(n, end > offset ? end - offset : 0));
    for (std::size_t i = 0; i < filled; ++i) out[i] = snapshotByte(offset + i);
    return filled;
  };
  return answer;
}

FakeAnswer FakeBao::kv(const std::string& method, const std::string& engine, const std::string& path,
                       const std::string& query, const std::string& body) {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(path);
  // A write must carry an object under "data"; it is stored as the next version, and the answer
  // reports that version's 1-based number.
  if (engine == "data" && (method == "POST" || method == "PUT")) {
    nlohmann::json doc = parseBody(body);
    if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) {
      return errors(400, "no data provided");
    }
    auto& versions = secrets_[path];
    versions.push_back({doc["data"].dump(), json::formatTimeUTC(std::chrono::system_clock::now()), false});
    return jsonAnswer(200, {{"data",
                             {{"created_time", versions.back().createdTime},
                              {"deletion_time", ""},
                              {"destroyed", false},
                              {"version", versions.size()}}}});
  }
  if (engine == "data" && method == "GET") {
    std::size_t index = 0;
    if (it == secrets_.end() || it->second.empty()) return errors(404, "");
    // The version must parse as an integer in full: "3" reads version 3, "3a" or "x" answers 400,
    // and an absent or empty value means the latest.
    std::optional<std::string> asked = queryValue(query, "version");
    long long version = 0;
    if (asked && !asked->empty()) {
      try {
        std::size_t used = 0;
        version = std::stoll(*asked, &used);
        if (used != asked->size()) return errors(400, "invalid version");
      } catch (const std::exception&) {
        return errors(400, "invalid version");
      }
    }
    // Zero or a negative number picks the latest; a version past the count, or one marked deleted,
    // answers 404.
    index = version > 0 ? static_cast<std::size_t>(version) - 1 : it->second.size() - 1;
    if (index >= it->second.size() || it->second[index].deleted) return errors(404, "");
    const Version& v = it->second[index];
    return jsonAnswer(200, {{"data",
                             {{"data", parseBody(v.data)},
                              {"metadata",
                               {{"created_time", v.createdTime},
                                {"custom_metadata", nullptr},
                                {"deletion_time", ""},
                                {"destroyed", false},
                                {"version", index + 1}}}}}});
  }
  if (engine == "data" && method == "DELETE") {
    // Only the latest version is marked deleted, so a plain read now answers 404, while earlier
    // versions stay readable by number and the version count does not change.
    if (it != secrets_.end() && !it->second.empty()) it->second.back().deleted = true;
    return noContent();
  }
  if (engine == "metadata" && method == "GET") {
    // Lists every version by number, deleted ones included; a metadata DELETE removes the path
    // with all its versions, after which secretVersion reports 0.
    if (it == secrets_.end()) return errors(404, "");
    nlohmann::json versions = nlohmann::json::object();
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      versions[std::to_string(i + 1)] = {{"created_time", it->second[i].createdTime},
                                         {"deletion_time", it->second[i].deleted ? it->second[i].createdTime : ""},
                                         {"destroyed", false}};
    }
    return jsonAnswer(200, {{"data", {{"current_version", it->second.size()}, {"versions", versions}}}});
  }
  if (engine == "metadata" && method == "DELETE") {
    if (it != secrets_.end()) secrets_.erase(it);
    return noContent();
  }
  return errors(405, "unsupported operation");
}

FakeAnswer FakeBao::transit(const std::string& method, const std::string& op, const std::string& name,
                            const std::string& body) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(name);
  if (op == "keys" && method == "POST") {
    // An empty body means the default options; a body that is not a JSON object is rejected.
    nlohmann::json doc = body.empty() ? nlohmann::json::object() : parseBody(body);
    if (!doc.is_object()) return errors(400, "invalid request");
    std::string type = doc.contains("type") && doc["type"].is_string() ? doc["type"].get<std::string>() : "aes256-gcm96";
    // Only these two types can be created, and encrypt and decrypt refuse ed25519 keys below.
    if (type != "aes256-gcm96" && type != "ed25519") return errors(400, "unknown key type " + type);
    // Creating a key that exists leaves it as it is.
    if (it == keys_.end()) keys_[name] = {type, type == "ed25519" ? randomBytes(32) : randomBytes(kKeyBytes)};
    return noContent();
  }
  if (op == "keys" && method == "DELETE") {
    if (it != keys_.end()) keys_.erase(it);
    return noContent();
  }
  if ((op == "encrypt" || op == "decrypt") && method == "POST") {
    if (it == keys_.end()) return errors(400, "encryption key not found");
    if (it->second.type != "aes256-gcm96") return errors(400, "key type " + it->second.type + " does not support encryption");
    nlohmann::json doc = parseBody(body);
    // The request field is "plaintext" for encrypt and "ciphertext" for decrypt; plaintext arrives
    // base64-encoded, and decrypted text is returned base64-encoded.
    const char* field = op == "encrypt" ? "plaintext" : "ciphertext";
    if (!doc.is_object() || !doc.contains(field) || !doc[field].is_string()) return errors(400, std::string("missing ") + field);
    const std::string given = doc[field].get<std::string>();
    if (op == "encrypt") {
      std::optional<std::string> plain = base64Decode(given);
      if (!plain) return errors(400, "failed to base64-decode plaintext");
      // The key version in the answer is always 1.
      return jsonAnswer(200, {{"data", {{"ciphertext", encrypt(it->second, name, *plain)}, {"key_version", 1}}}});
    }
    std::optional<std::string> plain = decrypt(it->second, name, given);
    // Every failure to open (wrong prefix, bad base64, too short, or a tag mismatch) gets this
    // same error.
    if (!plain) return errors(400, "invalid ciphertext: cipher: message authentication failed");
    return jsonAnswer(200, {{"data", {{"plaintext", json::base64Text(*plain)}}}});
  }
  return errors(405, "unsupported operation");
}

// AES-256-GCM under the key's own secret with its name as associated data:
// a ciphertext opens only under the key that made it, and any changed byte
// fails it.
std::string FakeBao::encrypt(const Key& key, const std::string& name, const std::string& plaintext) const {
  // A fresh random nonce on each call makes two encryptions of the same plaintext differ.
  const std::string nonce = randomBytes(kNonceBytes);
  std::string sealed(plaintext.size() + kTagBytes, '\0');
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  int len = 0, total = 0;
  // The first update passes the key name with a null output buffer, which GCM takes as associated
  // data, so the name is authenticated but not encrypted.
  bool ok = cx && EVP_EncryptInit_ex(cx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.secret.data()),
                                     reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(cx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_EncryptUpdate(cx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                              reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1;
  total = len;
  // GCM writes no bytes at the final step, so total stays the plaintext size and the tag lands
  // right after the ciphertext, filling sealed exactly.
  ok = ok && EVP_EncryptFinal_ex(cx, reinterpret_cast<unsigned char*>(sealed.data()) + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(cx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                 reinterpret_cast<unsigned char*>(sealed.data()) + total) == 1;
  EVP_CIPHER_CTX_free(cx);
  if (!ok) throw std::runtime_error("fake bao: encryption failed");
  // For a 5-byte plaintext the raw text is 12 + 5 + 16 = 33 bytes before base64.
  return std::string(kCiphertextPrefix) + json::base64Text(nonce + sealed);
}

std::optional<std::string> FakeBao::decrypt(const Key& key, const std::string& name,
                                            const std::string& ciphertext) const {
  if (!startsWith(ciphertext, kCiphertextPrefix)) return std::nullopt;
  std::optional<std::string> raw = base64Decode(std::string_view(ciphertext).substr(kCiphertextPrefix.size()));
  // The raw text must hold at least a nonce and a tag: 33 bytes leave a 5-byte body between them.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t bodySize = raw->size() - kNonceBytes - kTagBytes;
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  std::string plain(bodySize, '\0');
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The nonce is the first 12 bytes and the tag the last 16. Setting the tag before the final step
  // makes EVP_DecryptFinal_ex fail on any changed byte, wrong key or different name.
  bool ok = cx &&
            EVP_DecryptInit_ex(cx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.secret.data()),
                               bytes) == 1 &&
            EVP_DecryptUpdate(cx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_DecryptUpdate(cx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceBytes,
                              static_cast<int>(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(cx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                                bytes + kNonceBytes + bodySize) == 1 &&
            EVP_DecryptFinal_ex(cx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(cx);
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace quorvel::testsupport
