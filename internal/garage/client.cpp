#include "internal/garage/client.h"

#include "internal/json/decode.h"
#include "internal/text/ascii.h"
#include "internal/text/cut.h"

namespace quorvel::garage {

namespace {

constexpr const char* kCreateKeyPath = "/v2/CreateKey";

// A text member of the answer, "" when absent or of another type: either
// way the pool gave no usable credential.
std::string textMember(const json::Json& answer, const char* key) {
  if (!answer.is_object()) return "";
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

httpclient::Options httpOptions() { return httpclient::Options{kTimeout, kMaxAnswer}; }

Client::Client(std::string base, std::string token, httpclient::Client http)
    : base_(std::move(base)), token_(std::move(token)), http_(http) {}

async::Task<std::string> Client::post(ctx::Ctx c, std::string path, Query query, std::optional<json::Json> body,
                                      json::Json* answer) const {
  std::string url = base_ + path + "?" + text::encodeQuery(std::move(query));
  httpclient::Request request;
  if (body) {
    request = httpclient::jsonRequest("POST", std::move(url), *body);
  } else {
    request.method = "POST";
    request.url = std::move(url);
  }
  request.headers.emplace_back("Authorization", "Bearer " + token_);

  httpclient::Result res = co_await http_.fetch(c, std::move(request));
  if (!res.ok()) co_return res.err;
  const httpclient::Response& resp = res.response;
  // A cut answer counts as what was read: an error quotes its start, and a
  // cut document fails to decode below.
  if (resp.status < 200 || resp.status > 299) {
    co_return "garage " + path + ": " + resp.statusLine() + ": " + text::cutText(resp.body, kErrorBodyCut, "...");
  }
  if (answer != nullptr && !resp.body.empty()) {
    std::optional<json::Json> decoded = json::parseJSONDocument(resp.body);
    if (!decoded) co_return "garage " + path + ": answer is not valid JSON";
    *answer = std::move(*decoded);
  }
  co_return "";
}

async::Task<AccessKey> Client::CreateKey(ctx::Ctx c, std::string name) const {
  // Named first: temporaries of a co_await expression are not safe here
  // (internal/async/async.h).
  const std::string path = kCreateKeyPath;
  const Query none;
  std::optional<json::Json> body = json::Json{{"name", std::move(name)}, {"neverExpires", true}};
  json::Json answer;
  AccessKey key;
  key.err = co_await post(c, path, none, std::move(body), &answer);
  if (!key.ok()) co_return key;
  key.accessKeyId = textMember(answer, "accessKeyId");
  key.secretAccessKey = textMember(answer, "secretAccessKey");
  if (key.accessKeyId.empty() || key.secretAccessKey.empty()) {
    key.accessKeyId.clear();
    key.secretAccessKey.clear();
    key.err = kErrMissingCredentials;
  }
  co_return key;
}

}  // namespace quorvel::garage
