#include "internal/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "internal/json/json.h"
#include "internal/text/ascii.h"

namespace quorvel::httpclient {

namespace {

void globalInit() {
  // curl_global_init is not thread-safe and must run before any handle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using text::equalFold;

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return equalFold(h.first, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "POST" → "Post", as failures name the operation.
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

struct Exchange {
  Response* response;
  std::size_t maxBody;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string& body = ex->response->body;
  std::size_t room = ex->maxBody - std::min(ex->maxBody, body.size());
  if (len > room) {
    body.append(data, room);
    ex->response->truncated = true;
    return 0;  // stops the transfer; the cut answer still counts
  }
  body.append(data, len);
  return len;
}

// "HTTP/1.1 404 Not Found\r\n" → "Not Found": what follows the version and
// the code.
std::string reasonPhrase(std::string_view statusLine) {
  std::string_view rest = trim(statusLine);
  for (int field = 0; field < 2; ++field) {
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return "";
    rest.remove_prefix(sp + 1);
  }
  return std::string(trim(rest));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue, say) starts the header set over.
    ex->response->headers.clear();
    ex->response->reason = reasonPhrase(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->response->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                       std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Shared with the context's cancel callback, which may run on another thread
// at any moment, even while the call is returning.
struct WakeState {
  std::mutex mu;
  CURLM* multi = nullptr;
  bool cancelled = false;
};

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return h.second;
  return "";
}

Result Client::send(const ctx::Ctx& c, const Request& request) const {
  globalInit();
  Result result;
  auto fail = [&](const std::string& cause) {
    result.err = opName(request.method) + " \"" + request.url + "\": " + cause;
    return result;
  };

  // Zero would mean "never" to the transport; every call is bounded.
  auto timeout = std::max(options_.timeout, std::chrono::milliseconds(1));
  bool deadlineBound = false;  // the context's deadline, not ours, limits the call
  if (c) {
    if (c->done()) return fail(c->err());
    if (auto dl = c->deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx::Clock::now());
      left = std::max(left, std::chrono::milliseconds(1));
      if (left < timeout) {
        timeout = left;
        deadlineBound = true;
      }
    }
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail("cannot create transfer");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex{&result.response, options_.maxBody};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  const std::string& m = request.method;
  bool sendBody = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || sendBody) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (sendBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* list = nullptr;
  auto addHeader = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is how the transport is told to send a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only the headers asked for: no form content type on bodies, no
  // Expect: 100-continue round trip on large ones.
  if (sendBody && !hasHeader(request.headers, "Content-Type")) addHeader("Content-Type:");
  if (!hasHeader(request.headers, "Expect")) addHeader("Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  auto wake = std::make_shared<WakeState>();
  CURLM* multi = curl_multi_init();
  if (!multi) return fail("cannot create transfer");
  curl_multi_add_handle(multi, h);
  {
    std::lock_guard lock(wake->mu);
    wake->multi = multi;
  }
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  {
    ctx::CancelGuard guard(c, [wake] {
      std::lock_guard lock(wake->mu);
      wake->cancelled = true;
      if (wake->multi) curl_multi_wakeup(wake->multi);
    });
    int running = 1;
    while (true) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE) code = msg->data.result;
        }
        break;
      }
      {
        std::lock_guard lock(wake->mu);
        if (wake->cancelled) {
          cancelled = true;
          break;
        }
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lock(wake->mu);
    wake->multi = nullptr;
  }
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  if (cancelled) {
    result.response = Response{};
    return fail(c->err());
  }
  if (code == CURLE_WRITE_ERROR && result.response.truncated) code = CURLE_OK;
  if (code != CURLE_OK) {
    result.response = Response{};
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (deadlineBound) return fail(ctx::kDeadlineExceeded);
      return fail(kErrClientTimeout);
    }
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.response.status = static_cast<int>(status);
  return result;
}

async::Task<Result> Client::fetch(ctx::Ctx c, Request request) const {
  co_return co_await async::offload([this, &c, &request] { return send(c, request); });
}

Request jsonRequest(std::string method, std::string url, const nlohmann::json& value) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::dumpText(value);
  return r;
}

bool decodeJSON(std::string_view body, nlohmann::json& out, std::string& err) {
  try {
    out = nlohmann::json::parse(body);
    return true;
  } catch (const nlohmann::json::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace quorvel::httpclient
