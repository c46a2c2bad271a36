/*
 * A client for one OpenBao pool, built on a fresh HTTP client for each request. Logical paths
 * become URLs through kvPath, transitKeyName and apiURL. The key-value and transit methods send
 * through call, which adds the token header and turns a transport failure or a status of 400 or
 * above into an Error. Their answers are then bound into nested JsonRecord fields by decodeAnswer.
 * Health, the leader lookup and the raft snapshot calls fetch directly with their own caps, and
 * the snapshot calls stream to or from a file descriptor.
 */
#include "internal/bao/client.h"

#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/crypto/base64.h"
#include "internal/httpclient/client.h"
#include "internal/json/decode.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/cut.h"

namespace quorvel::bao {

namespace {

constexpr std::string_view kTransitKeysPrefix = "transit/keys/";

// Each call builds its own client from the instance's time-out and the cap it passes, so no
// connection or state outlives a call.
httpclient::Client httpClient(std::chrono::milliseconds timeout, std::size_t cap) {
  return httpclient::Client(httpclient::Options{timeout, cap});
}

// The answer's JSON, parsed; the parser's own message when it is not JSON.
bool parseAnswer(const std::string& body, nlohmann::ordered_json& out, std::string& err) {
  // On failure err takes decodeJSON's message and out is left untouched.
  nlohmann::json parsed;
  if (!httpclient::decodeJSON(body, parsed, err)) return false;
  out = parsed;
  return true;
}

// An answer's object into record; extra keys are the pool's business.
Error decodeAnswer(const std::string& body, json::JsonRecord& record) {
  // An empty body counts as success and leaves every bound field as it was, so KVRead then sees an
  // empty created text and an empty value.
  if (body.empty()) return {};
  nlohmann::ordered_json doc;
  std::string err;
  if (!parseAnswer(body, doc, err)) return Error::answer(err);
  // Not quoted: the answer to a read or a decrypt may hold what it guards.
  if (!record.assign(doc)) return Error::answer("bao: answer of an unexpected shape");
  return {};
}

// Digits of a fixed width at s[pos].
bool digits(std::string_view s, std::size_t pos, std::size_t width, int& out) {
  // The bounds check comes first, so a short text fails instead of being read past its end.
  if (pos + width > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2026-01-02T03:04:05.123456789Z" or with an offset "+01:00"; the pool
// writes its times so.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  std::tm tm{};
  int year, month, day, hour, minute, second;
  // The size check precedes every fixed index, so s[4] through s[19] are readable; the first four
  // digits are bounds-checked on their own.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Day is only checked against 31 here; the per-month limit is caught after timegm. A leap second
  // of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  // Digits beyond the ninth are consumed but dropped, and fewer are scaled up: ".123" gives 123,
  // then times 10 six times, 123000000 ns.
  if (s[pos] == '.') {
    std::size_t count = 0;
    for (++pos; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos, ++count) {
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  // The offset is in seconds and is subtracted later: "05:00:00+01:00" gives 3600, so the instant
  // is 04:00:00 UTC.
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // digits() proves pos+3 is within size, and the pos+3 test then makes s[pos+3] readable; 6
    // skips "+hh:mm".
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any trailing text after the zone refuses the whole time.
  if (pos != s.size()) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t = ::timegm(&tm);
  // timegm normalises: "02-30" would come back as a day of March.
  std::tm back{};
  ::gmtime_r(&t, &back);
  // Comparing the day alone is enough: an overflow of at most three days past a month's end always
  // lands on day 1 to 3, never on the 29 to 31 asked for.
  if (back.tm_mday != day) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t - offset) + std::chrono::nanoseconds(nanos);
}

}  // namespace

std::string apiURL(const std::string& base, std::initializer_list<std::string_view> parts) {
  std::string url = base + "/v1";
  for (std::string_view part : parts) {
    std::size_t start = 0;
    while (true) {
      std::size_t slash = part.find('/', start);
      url += '/';
      url += text::pathSegmentEscape(part.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  return url;
}

std::string kvPath(std::string_view logical, std::string_view engine) {
  std::size_t slash = logical.find('/');
  // A path with no slash, such as "secret", comes back unchanged, without the engine segment.
  if (slash == std::string_view::npos) return std::string(logical);
  std::string out(logical.substr(0, slash));
  out += '/';
  out += engine;
  out += logical.substr(slash);
  return out;
}

std::string transitKeyName(std::string_view logical) {
  // The prefix is dropped only when present; any other path is returned whole and apiURL later
  // splits it at its slashes.
  if (logical.substr(0, kTransitKeysPrefix.size()) == kTransitKeysPrefix) logical.remove_prefix(kTransitKeysPrefix.size());
  return std::string(logical);
}

Client::Client(std::string base, std::string token, std::chrono::milliseconds timeout)
    : base_(std::move(base)), token_(std::move(token)), timeout_(timeout) {}

// Content-Type is sent only with a body, and the token header is sent only when the token is set.
// A status below 400 counts as success, and the answer's body becomes the value.
async::Task<Result<std::string>> Client::call(ctx::Ctx c, std::string method, std::string url,
                                              std::optional<std::string> body) const {
  httpclient::Request request;
  request.method = method;
  request.url = url;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
  }
  if (!token_.empty()) request.headers.emplace_back("X-Vault-Token", token_);
  const httpclient::Client client = httpClient(timeout_, kMaxAnswer);
  httpclient::Result res = co_await client.fetch(c, request);
  Result<std::string> out;
  if (!res.ok()) {
    out.err = Error::noAnswer("bao " + method + " " + url + ": " + res.err);
    co_return out;
  }
  if (res.response.status >= 400) {
    // The quoted body is cut to kErrorBodyCut characters, so a long error page does not flood the
    // error text.
    out.err = Error::status(res.response.status, "bao " + method + " " + url + ": status " +
                                                     std::to_string(res.response.status) + ": " +
                                                     text::cutText(res.response.body, kErrorBodyCut, ""));
    co_return out;
  }
  out.value = std::move(res.response.body);
  co_return out;
}

async::Task<Error> Client::KVWrite(ctx::Ctx c, std::string path, std::string value) const {
  // The key-value version 2 write shape: the secret sits under data.value.
  std::optional<std::string> body = json::dumpText({{"data", {{"value", value}}}});
  const std::string url = apiURL(base_, {kvPath(path, "data")});
  Result<std::string> res = co_await call(c, "POST", url, std::move(body));
  co_return res.err;
}

async::Task<Result<KVSecret>> Client::KVRead(ctx::Ctx c, std::string path, std::int64_t version) const {
  std::string url = apiURL(base_, {kvPath(path, "data")});
  // Only a positive version is sent, so 0 and negatives read the latest.
  if (version > 0) url += "?version=" + std::to_string(version);
  Result<std::string> res = co_await call(c, "GET", url, std::nullopt);
  Result<KVSecret> out;
  if (res.err) {
    out.err = std::move(res.err);
    co_return out;
  }
  std::string created;
  json::JsonRecord data, metadata, inner, record;
  // The bindings mirror the answer's nesting: data.data.value, data.metadata.version and
  // data.metadata.created_time. allowUnknown at each level lets other keys pass.
  inner.field("value", &out.value.value).allowUnknown();
  metadata.field("version", &out.value.version).field("created_time", &created).allowUnknown();
  data.field("data", &inner).field("metadata", &metadata).allowUnknown();
  record.field("data", &data).allowUnknown();
  out.err = decodeAnswer(res.value, record);
  // A missing or unparseable creation time leaves created empty without failing the read.
  if (!out.err) out.value.created = parseRFC3339(created);
  co_return out;
}

async::Task<Error> Client::KVDeleteLatest(ctx::Ctx c, std::string path) const {
  // The metadata path, not the data path, is what removes every version rather than only the
  // latest.
  const std::string url = apiURL(base_, {kvPath(path, "metadata")});
  Result<std::string> res = co_await call(c, "DELETE", url, std::nullopt);
  co_return res.err;
}

async::Task<Error> Client::TransitCreateKey(ctx::Ctx c, std::string path, std::string keyType) const {
  // Only the exact text "ed25519" picks that type; anything else, the empty text included, becomes
  // aes256-gcm96.
  std::optional<std::string> body = json::dumpText({{"type", keyType == "ed25519" ? "ed25519" : "aes256-gcm96"}});
  // The logical path is used whole, so "transit/keys/k1" becomes ".../v1/transit/keys/k1".
  const std::string url = apiURL(base_, {path});
  Result<std::string> res = co_await call(c, "POST", url, std::move(body));
  co_return res.err;
}

async::Task<Result<std::string>> Client::TransitEncrypt(ctx::Ctx c, std::string path, std::string plaintext) const {
  // The plaintext travels base64-encoded, and TransitDecrypt decodes it back.
  std::optional<std::string> body = json::dumpText({{"plaintext", crypto::base64Encode(plaintext)}});
  const std::string url = apiURL(base_, {"transit/encrypt", transitKeyName(path)});
  Result<std::string> res = co_await call(c, "POST", url, std::move(body));
  Result<std::string> out;
  if (res.err) {
    out.err = std::move(res.err);
    co_return out;
  }
  json::JsonRecord data, record;
  data.field("ciphertext", &out.value).allowUnknown();
  record.field("data", &data).allowUnknown();
  out.err = decodeAnswer(res.value, record);
  // An empty ciphertext is refused, which also covers an empty body that decodeAnswer accepts.
  if (!out.err && out.value.empty()) out.err = Error::answer("bao: empty ciphertext from " + path);
  co_return out;
}

async::Task<Result<std::string>> Client::TransitDecrypt(ctx::Ctx c, std::string path, std::string ciphertext) const {
  std::optional<std::string> body = json::dumpText({{"ciphertext", ciphertext}});
  const std::string url = apiURL(base_, {"transit/decrypt", transitKeyName(path)});
  Result<std::string> res = co_await call(c, "POST", url, std::move(body));
  Result<std::string> out;
  if (res.err) {
    out.err = std::move(res.err);
    co_return out;
  }
  std::string encoded;
  json::JsonRecord data, record;
  data.field("plaintext", &encoded).allowUnknown();
  record.field("data", &data).allowUnknown();
  out.err = decodeAnswer(res.value, record);
  if (out.err) co_return out;
  std::string err;
  // The value is cleared so that a partly decoded plaintext is never returned beside the error.
  if (!crypto::base64Decode(encoded, out.value, err)) {
    out.value.clear();
    out.err = Error::answer("bao: bad plaintext payload: " + err);
  }
  co_return out;
}

async::Task<Error> Client::TransitDeleteKey(ctx::Ctx c, std::string path) const {
  const std::string url = apiURL(base_, {path});
  Result<std::string> res = co_await call(c, "DELETE", url, std::nullopt);
  co_return res.err;
}

async::Task<Result<PoolHealth>> Client::Health(ctx::Ctx c) const {
  httpclient::Request request;
  // The query asks standby nodes to answer like active ones; the status is not checked either way,
  // and only the body is read.
  request.url = apiURL(base_, {"sys", "health"}) + "?standby=ok&perfstandby=ok";
  if (!token_.empty()) request.headers.emplace_back("X-Vault-Token", token_);
  const httpclient::Client client = httpClient(timeout_, kMaxStatusAnswer);
  httpclient::Result res = co_await client.fetch(c, request);
  Result<PoolHealth> out;
  if (!res.ok()) {
    out.err = Error::noAnswer("bao health: " + res.err);
    co_return out;
  }
  // Sealed and standby pools answer with error statuses and the same body;
  // the body alone tells, and one that does not decode tells nothing good.
  bool initialized = false, sealed = false;
  json::JsonRecord record;
  record.field("initialized", &initialized)
      .field("sealed", &sealed)
      .field("version", &out.value.version)
      .field("leader_address", &out.value.leaderAddress)
      .allowUnknown();
  nlohmann::ordered_json doc;
  std::string ignored;
  if (!parseAnswer(res.response.body, doc, ignored) || !record.assign(doc)) {
    // A body that fails to parse resets every field, so initialized is false and the pool is
    // reported unavailable.
    initialized = sealed = false;
    out.value.version.clear();
    out.value.leaderAddress.clear();
  }
  out.value.unavailable = sealed || !initialized;
  // The leader lookup runs only when health gave no address; its own failure yields "", never an
  // error.
  if (out.value.leaderAddress.empty()) out.value.leaderAddress = co_await leaderAddress(c);
  co_return out;
}

async::Task<std::string> Client::leaderAddress(ctx::Ctx c) const {
  httpclient::Request request;
  request.url = apiURL(base_, {"sys", "leader"});
  if (!token_.empty()) request.headers.emplace_back("X-Vault-Token", token_);
  const httpclient::Client client = httpClient(timeout_, kMaxStatusAnswer);
  httpclient::Result res = co_await client.fetch(c, request);
  if (!res.ok()) co_return "";
  std::string address;
  json::JsonRecord record;
  record.field("leader_address", &address).allowUnknown();
  nlohmann::ordered_json doc;
  std::string ignored;
  if (!parseAnswer(res.response.body, doc, ignored) || !record.assign(doc)) co_return "";
  co_return address;
}

async::Task<Result<std::uint64_t>> Client::RaftSnapshot(ctx::Ctx c, int out) const {
  httpclient::Request request;
  request.url = apiURL(base_, {"sys", "storage", "raft", "snapshot"});
  if (!token_.empty()) request.headers.emplace_back("X-Vault-Token", token_);
  // The answer's body is written to the descriptor instead of being kept in memory.
  request.answerTo = out;
  const httpclient::Client client = httpClient(timeout_, kMaxSnapshot);
  httpclient::Result res = co_await client.fetch(c, request);
  Result<std::uint64_t> result;
  if (!res.ok()) {
    result.err = Error::noAnswer("bao raft snapshot: " + res.err);
  } else if (res.response.status >= 400) {
    result.err = Error::status(res.response.status, "bao raft snapshot: status " + std::to_string(res.response.status));
  } else if (res.response.truncated) {
    // A cut snapshot stored as whole would be restored as whole.
    result.err = Error::answer("bao raft snapshot: larger than " + std::to_string(kMaxSnapshot) + " bytes");
  } else {
    // The size counts the bytes written to out.
    result.value = res.response.bodySize;
  }
  co_return result;
}

async::Task<Error> Client::RaftRestore(ctx::Ctx c, int in) const {
  httpclient::Request request;
  request.method = "PUT";
  request.url = apiURL(base_, {"sys", "storage", "raft", "snapshot"});
  if (!token_.empty()) request.headers.emplace_back("X-Vault-Token", token_);
  // The request body is read from the descriptor in.
  request.bodyFrom = in;
  // The answer is not read: an empty one is all that is asked for.
  const httpclient::Client client = httpClient(timeout_, kMaxStatusAnswer);
  httpclient::Result res = co_await client.fetch(c, request);
  // A transport failure and an error status are told apart by kind, as in call.
  if (!res.ok()) co_return Error::noAnswer("bao raft restore: " + res.err);
  if (res.response.status >= 400) {
    co_return Error::status(res.response.status, "bao raft restore: status " + std::to_string(res.response.status));
  }
  co_return Error{};
}

}  // namespace quorvel::bao
