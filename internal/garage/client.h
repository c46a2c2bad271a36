#pragma once
// The administration API of the object-storage pool (Garage, version 2,
// bearer token). The server calls it for one thing only, creating access
// keys; buckets, permissions, quotas and key removal reach the pool through
// the worker program, which applies the rows.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"

namespace quorvel::garage {

// The whole exchange (connection, request and answer) ends after this long:
// a pool that never answers must not hold a tenant's request open.
inline constexpr std::chrono::seconds kTimeout{15};
// Answer bytes read; a longer answer is cut and then fails to decode.
inline constexpr std::size_t kMaxAnswer = 64 * 1024;
// An error answer is quoted this far into the error text.
inline constexpr std::size_t kErrorBodyCut = 200;

inline constexpr const char* kErrMissingCredentials = "garage CreateKey: missing credentials in response";

// Query parameters of a call, encoded sorted by name.
using Query = std::vector<std::pair<std::string, std::string>>;

// The HTTP client settings of every pool client: kTimeout and kMaxAnswer.
httpclient::Options httpOptions();

struct AccessKey {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string err;  // empty on success; then both keys are non-empty

  bool ok() const { return err.empty(); }
};

class Client {
 public:
  // base: the administration API's base URL without a trailing "/"; token:
  // the administration token in plain text (never logged or quoted in an
  // error). http is for tests that need other limits.
  Client(std::string base, std::string token, httpclient::Client http = httpclient::Client(httpOptions()));

  // Creates an access key that never expires under the given name. The key
  // stays in the pool whatever the caller does next.
  async::Task<AccessKey> CreateKey(ctx::Ctx c, std::string name) const;

  // POSTs to base, path, "?" and the encoded query (the URL ends in "?"
  // without parameters), with the body as JSON when given. Returns "" or the
  // error: the transport's failure as it comes (time-out and cancellation
  // included), "garage <path>: <status line>: <body cut at 200 bytes>..." for
  // a status outside 200..299, or a decoding failure. A 2xx answer with a
  // body is decoded into *answer when answer is not null.
  async::Task<std::string> post(ctx::Ctx c, std::string path, Query query, std::optional<json::Json> body,
                                json::Json* answer) const;

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string token_;
  httpclient::Client http_;
};

}  // namespace quorvel::garage
