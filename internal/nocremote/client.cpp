/*
 * Sends calls to one remote control plane. CallJSON and GetJSON both go through doRequest, which
 * builds a single HTTP request with the bearer token, optional actor and fan-out headers and an
 * optional JSON body, awaits the fetch, and returns either the status and body or the transport
 * error. CallJSON passes that answer back unchanged. GetJSON also turns a non-2xx status, or a
 * body that does not decode, into an error text that names the endpoint.
 */
#include "internal/nocremote/client.h"

#include "internal/json/decode.h"
#include "internal/text/cut.h"

namespace quorvel::nocremote {

httpclient::Options httpOptions() { return httpclient::Options{kTimeout, kMaxAnswer}; }

async::Task<Answer> Client::doRequest(ctx::Ctx c, std::string method, std::string path,
                                      std::optional<json::Json> body) const {
  httpclient::Request request;
  request.method = std::move(method);
  // Plain concatenation: Endpoint E and path "/v1/x?y=1" give E + "/v1/x?y=1", with no slash added
  // or removed.
  request.url = Endpoint + path;
  request.headers.emplace_back("Authorization", "Bearer " + Token);
  if (!Actor.empty()) request.headers.emplace_back("X-Noc-Actor", Actor);
  if (Fanout) request.headers.emplace_back("X-Noc-Fanout", "1");
  if (body) {
    // Keys go out in the order the value holds them, so a relayed object
    // reaches the remote as the operator wrote it.
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::dumpText(*body);
  }

  httpclient::Result res = co_await HTTP.fetch(c, std::move(request));
  Answer answer;
  // On a transport failure, status stays 0 and body stays empty.
  if (!res.ok()) {
    answer.err = std::move(res.err);
    co_return answer;
  }
  answer.status = res.response.status;
  answer.body = std::move(res.response.body);
  co_return answer;
}

async::Task<Answer> Client::CallJSON(ctx::Ctx c, std::string method, std::string path,
                                     std::optional<json::Json> body) const {
  co_return co_await doRequest(std::move(c), std::move(method), std::move(path), std::move(body));
}

async::Task<JSONAnswer> Client::GetJSON(ctx::Ctx c, std::string path) const {
  const std::string method = "GET";
  const std::optional<json::Json> none;
  Answer got = co_await doRequest(std::move(c), method, std::move(path), none);
  JSONAnswer out;
  if (!got.ok()) {
    out.err = std::move(got.err);
    co_return out;
  }
  // Status 404 with body "not found" gives "dc <Endpoint>: status 404: not found"; a 3xx fails the
  // same way, because redirects are not followed.
  if (got.status < 200 || got.status > 299) {
    out.err = "dc " + Endpoint + ": status " + std::to_string(got.status) + ": " +
              std::string(text::firstChars(got.body, kErrorBodyChars));
    co_return out;
  }
  // An empty or cut-off body fails to decode and is reported as invalid JSON.
  std::optional<json::Json> decoded = json::parseJSONDocument(got.body);
  if (!decoded) {
    out.err = "dc " + Endpoint + ": answer is not valid JSON";
    co_return out;
  }
  out.value = std::move(*decoded);
  co_return out;
}

}  // namespace quorvel::nocremote
