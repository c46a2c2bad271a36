#pragma once
// The client of one OpenBao secrets pool: tenant secrets in its key-value
// engine (version 2, mounted at "secret"), tenant keys in its transit engine
// (mounted at "transit"), its health, and its raft snapshots.
//
// Plain HTTP to the pool's node and stable port, the pool token in
// X-Vault-Token, nothing retried. Every call is bounded by the client's
// time-out (the answer's reading included) and ends with its context, and
// every answer is read only up to a cap, so a pool that misbehaves costs a
// request its time, never the process its memory. Error texts name the
// method and URL of the call, never the token. A Client is built for one
// request and holds no state between calls.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/async/async.h"
#include "internal/ctx/context.h"

namespace quorvel::bao {

// Answer caps: key-value and transit answers, health and leader answers,
// raft snapshots.
inline constexpr std::size_t kMaxAnswer = 1 << 20;
inline constexpr std::size_t kMaxStatusAnswer = 64 << 10;
inline constexpr std::uint64_t kMaxSnapshot = std::uint64_t{1} << 30;
// The pool's own words are quoted into error texts only this far.
inline constexpr std::size_t kErrorBodyCut = 300;

// An error of a call; empty on success, and tests true when set.
class Error {
 public:
  enum class Kind {
    kNone,
    kNoAnswer,  // the pool could not be reached, or the call timed out or was cancelled
    kStatus,    // the pool answered with status 400 or above
    kAnswer,    // the pool answered, but not with what the call needs
  };

  Error() = default;
  static Error noAnswer(std::string text) { return Error(Kind::kNoAnswer, 0, std::move(text)); }
  static Error status(int code, std::string text) { return Error(Kind::kStatus, code, std::move(text)); }
  static Error answer(std::string text) { return Error(Kind::kAnswer, 0, std::move(text)); }

  explicit operator bool() const { return kind_ != Kind::kNone; }
  Kind kind() const { return kind_; }
  // The pool's status code for kStatus, else 0.
  int statusCode() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  Error(Kind kind, int status, std::string text) : kind_(kind), status_(status), text_(std::move(text)) {}

  Kind kind_ = Kind::kNone;
  int status_ = 0;
  std::string text_;
};

// A value or an error; the value is meaningful only when err is empty.
template <class T>
struct Result {
  T value{};
  Error err;
};

// One version of a secret as KVRead found it.
struct KVSecret {
  std::string value;  // empty when the version holds no "value"
  std::int64_t version = 0;
  // The version's creation time; none when the pool's text does not parse.
  std::optional<std::chrono::system_clock::time_point> created;
};

struct PoolHealth {
  bool unavailable = false;  // sealed, or not initialised
  std::string leaderAddress;
  std::string version;
};

class Client {
 public:
  // base: "http://<node address>:<port>", no trailing slash; token: sent as
  // X-Vault-Token unless empty.
  Client(std::string base, std::string token, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  const std::string& base() const { return base_; }

  // Key-value paths are logical: "secret/<tenant slug>/<secret slug>".
  async::Task<Error> KVWrite(ctx::Ctx c, std::string path, std::string value) const;
  // version 0 or below reads the latest.
  async::Task<Result<KVSecret>> KVRead(ctx::Ctx c, std::string path, std::int64_t version) const;
  // Removes every version and the metadata of the secret.
  async::Task<Error> KVDeleteLatest(ctx::Ctx c, std::string path) const;

  // Transit paths are logical: "transit/keys/<name>". keyType "ed25519"
  // makes an ed25519 key, anything else an "aes256-gcm96" one.
  async::Task<Error> TransitCreateKey(ctx::Ctx c, std::string path, std::string keyType) const;
  async::Task<Result<std::string>> TransitEncrypt(ctx::Ctx c, std::string path, std::string plaintext) const;
  async::Task<Result<std::string>> TransitDecrypt(ctx::Ctx c, std::string path, std::string ciphertext) const;
  async::Task<Error> TransitDeleteKey(ctx::Ctx c, std::string path) const;

  // Fails only when the pool cannot be reached; a sealed or uninitialised
  // pool, or one whose answer does not decode, is unavailable.
  async::Task<Result<PoolHealth>> Health(ctx::Ctx c) const;

  // Streams the raft snapshot into out, an open file written from its start
  // (the caller's to keep, rename or drop); the result is the number of
  // bytes written. A snapshot longer than kMaxSnapshot fails, and so does
  // one cut short, whatever the file then holds.
  async::Task<Result<std::uint64_t>> RaftSnapshot(ctx::Ctx c, int out) const;
  // Sends the whole of the open file in as the raft snapshot to restore.
  async::Task<Error> RaftRestore(ctx::Ctx c, int in) const;

 private:
  async::Task<std::string> leaderAddress(ctx::Ctx c) const;
  // The key-value and transit exchange: body, when given, is JSON text;
  // the result is the answer's body.
  async::Task<Result<std::string>> call(ctx::Ctx c, std::string method, std::string url,
                                        std::optional<std::string> body) const;

  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_;
};

// The URL of the path parts under base's "/v1": each part split at "/" and
// every segment escaped as one URL path segment.
std::string apiURL(const std::string& base, std::initializer_list<std::string_view> parts);
// A logical key-value path with the engine's segment ("data", "metadata")
// after its mount: "secret/acme/db" → "secret/data/acme/db".
std::string kvPath(std::string_view logical, std::string_view engine);
// The key name of a logical transit path: "transit/keys/acme-k1" → "acme-k1".
std::string transitKeyName(std::string_view logical);

}  // namespace quorvel::bao
