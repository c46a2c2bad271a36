/*
 * Tests the client the control plane uses to call a remote endpoint, against an in-process fake
 * server. CallJSON relays any HTTP answer unchanged and fails only when no answer arrives. GetJSON
 * decodes 2xx JSON and turns everything else into an error that starts with "dc <endpoint>: ". The
 * cases cover the headers sent, redirects left unfollowed, the 8 MiB answer cut, transport
 * failures, and which time limit ends a slow call. The helpers build a client and drive each
 * coroutine call to completion with runBlocking.
 */
#include "internal/nocremote/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/fake_remote.h"

namespace quorvel::nocremote {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeRemote;
using testing::RefusingPort;

constexpr const char* kToken = "svc-t0ken";
constexpr const char* kActor = "6f1c2a9e-8a51-4d2b-9a57-0b3f4c1d2e3f";

// Every client carries the same token. An empty actor stands for a caller with no actor, which
// must send no actor header at all.
Client clientOf(const std::string& endpoint, std::string actor = kActor) {
  Client c;
  c.Endpoint = endpoint;
  c.Token = kToken;
  c.Actor = std::move(actor);
  return c;
}

// body is nullopt when no body is to be sent. The context defaults to nullptr because most cases
// pass none.
Answer call(const Client& client, const std::string& method, const std::string& path,
            std::optional<json::Json> body = std::nullopt, ctx::Ctx c = nullptr) {
  return async::runBlocking(client.CallJSON(std::move(c), method, path, std::move(body)));
}

JSONAnswer get(const Client& client, const std::string& path, ctx::Ctx c = nullptr) {
  return async::runBlocking(client.GetJSON(std::move(c), path));
}

TEST(RemoteClient, SendsExactlyTheHeadersAskedFor) {
  FakeRemote remote;
  // The routes sit under /cp because each client in this test uses an endpoint ending in /cp.
  remote.on("POST", "/cp/v1/noc/rollouts", FakeAnswer::standard(201, R"({"id":"r1"})"));
  remote.on("GET", "/cp/v1/noc/fleet", FakeAnswer::standard(200, "{}"));
  struct Case {
    std::string name;
    std::string actor;
    bool fanout;
    std::string method;
    std::string path;
    std::optional<json::Json> body;
    std::string wantBody;
  };
  // The expected body keeps the insertion order release_id, datacenter_id, batch_size, so the
  // serialised body must not reorder keys.
  const json::Json ordered = {{"release_id", "x"}, {"datacenter_id", "y"}, {"batch_size", 2}};
  const Case cases[] = {
      {"read without actor", "", false, "GET", "/v1/noc/fleet?x=1", std::nullopt, ""},
      {"fan-out read", kActor, true, "GET", "/v1/noc/fleet", std::nullopt, ""},
      {"write with a body", kActor, false, "POST", "/v1/noc/rollouts", ordered,
       R"({"release_id":"x","datacenter_id":"y","batch_size":2})"},
      {"write without a body", kActor, false, "POST", "/v1/noc/rollouts", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // An endpoint with a path prefix: operation paths go under it.
    Client client = clientOf(remote.base() + "/cp", c.actor);
    client.Fanout = c.fanout;
    Answer a = call(client, c.method, c.path, c.body);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.err;
    // The fake records every request, so back() is the one this case just made.
    auto got = remote.requests().back();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.target, "/cp" + c.path) << c.name;
    EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kToken) << c.name;
    // Absent, not empty, when there is nothing to say.
    EXPECT_EQ(got.hasHeader("X-Noc-Actor"), !c.actor.empty()) << c.name;
    EXPECT_EQ(got.header("X-Noc-Actor"), c.actor) << c.name;
    EXPECT_EQ(got.hasHeader("X-Noc-Fanout"), c.fanout) << c.name;
    EXPECT_EQ(got.header("X-Noc-Fanout"), c.fanout ? "1" : "") << c.name;
    EXPECT_EQ(got.hasHeader("Content-Type"), c.body.has_value()) << c.name;
    EXPECT_EQ(got.header("Content-Type"), c.body ? "application/json" : "") << c.name;
    EXPECT_EQ(got.body, c.wantBody) << c.name;
  }
}

TEST(RemoteClient, CallJSONHandsOnEveryAnswerAsItArrived) {
  FakeRemote remote;
  remote.on("POST", "/v1/noc/releases", FakeAnswer::standard(409, R"({"error":"release exists"})"));
  remote.on("POST", "/v1/noc/rollouts/r1/advance", FakeAnswer::standard(403, R"({"error":"forbidden"})"));
  // The Location points at a route that answers 200 "[]". A client that followed the redirect
  // would report that answer instead of the 302.
  FakeAnswer moved = FakeAnswer::standard(302, "");
  moved.headers = {{"Location", remote.base() + "/elsewhere"}};
  remote.on("GET", "/v1/noc/rollouts", moved);
  remote.on("GET", "/elsewhere", FakeAnswer::standard(200, "[]"));
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/v1/noc/releases", 409, R"({"error":"release exists"})"},
      {"POST", "/v1/noc/rollouts/r1/advance", 403, R"({"error":"forbidden"})"},
      {"GET", "/v1/noc/rollouts", 302, ""},  // relayed, not followed
      {"DELETE", "/v1/noc/unknown", 404, R"({"error":"not found"})"},
  };
  const Client client = clientOf(remote.base());
  for (const Case& c : cases) {
    // Every case, even the 404 from an unregistered route, ends with an empty err: to CallJSON an
    // error status is data, not a failure.
    Answer a = call(client, c.method, c.path);
    EXPECT_EQ(a.err, "") << c.path;
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }
  // Exactly one recorded request per case shows that nothing was retried and no redirect was
  // followed.
  EXPECT_EQ(remote.requests().size(), std::size(cases));

  // A redirect is an error status to GetJSON, still not followed.
  JSONAnswer j = get(client, "/v1/noc/rollouts");
  // The error form is "dc <endpoint>: status <code>: <body>". The 302 body is empty, so the text
  // ends in ": ".
  EXPECT_EQ(j.err, "dc " + remote.base() + ": status 302: ");
  EXPECT_EQ(remote.requests().size(), std::size(cases) + 1);
}

TEST(RemoteClient, GetJSONDecodesSuccessAndQuotesFailures) {
  // ascii500 is 500 bytes. twoByte500 is 500 two-byte UTF-8 characters, or 1000 bytes. The
  // expected quotes are 300 bytes of the first and 600 bytes of the second, so a quoted body is
  // cut at 300 characters and no character is split.
  const std::string ascii500(500, 'a');
  std::string twoByte500;
  for (int i = 0; i < 500; ++i) twoByte500 += "\xC3\xA9";
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string value;  // the decoded value's dump on success
    std::string errTail;  // after "dc <endpoint>: "; "" on success
  } cases[] = {
      {"object", FakeAnswer::standard(200, R"({"health":"healthy","attention":[]})"),
       R"({"health":"healthy","attention":[]})", ""},
      {"list", FakeAnswer::standard(200, R"([{"id":"d1","slug":"gru"}])"), R"([{"id":"d1","slug":"gru"}])", ""},
      {"empty 204", FakeAnswer::standard(204, ""), "", "answer is not valid JSON"},
      {"trailing text", FakeAnswer::standard(200, "{} {}"), "", "answer is not valid JSON"},
      {"ascii 404", FakeAnswer::standard(404, ascii500), "", "status 404: " + ascii500.substr(0, 300)},
      {"two-byte 404", FakeAnswer::standard(404, twoByte500), "", "status 404: " + twoByte500.substr(0, 600)},
      {"short 401", FakeAnswer::standard(401, R"({"error":"unauthorized"})"), "",
       R"(status 401: {"error":"unauthorized"})"},
  };
  // An empty 204 and "{} {}" are both rejected as invalid JSON: success needs exactly one complete
  // document.
  for (const Case& c : cases) {
    // A fresh fake per case gives each case its own route table and base URL.
    FakeRemote remote;
    remote.on("GET", "/v1/noc/fleet", c.answer);
    JSONAnswer got = get(clientOf(remote.base()), "/v1/noc/fleet");
    if (c.errTail.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err;
      EXPECT_EQ(got.value.dump(), c.value) << c.name;
    } else {
      EXPECT_EQ(got.err, "dc " + remote.base() + ": " + c.errTail) << c.name;
      // On any failure the decoded value stays null.
      EXPECT_TRUE(got.value.is_null()) << c.name;
    }
  }
}

TEST(RemoteClient, AnswersAreCutAtEightMiB) {
  // 8 MiB is 8388608 bytes. A default client caps bodies at that size and times out after 10 s.
  EXPECT_EQ(kMaxAnswer, 8u * 1024 * 1024);
  EXPECT_EQ(Client().HTTP.options().maxBody, kMaxAnswer);
  EXPECT_EQ(Client().HTTP.options().timeout, std::chrono::milliseconds(10s));

  // A JSON document of 9 MiB.
  const std::string big = "[\"" + std::string((std::size_t{9} << 20) - 4, 'x') + "\"]";
  FakeRemote remote;
  remote.on("GET", "/v1/noc/fleet", FakeAnswer::standard(200, big));
  const Client client = clientOf(remote.base());

  Answer a = call(client, "GET", "/v1/noc/fleet");
  ASSERT_TRUE(a.ok()) << a.err;
  EXPECT_EQ(a.status, 200);
  // An oversized answer is cut, not refused: the call succeeds with exactly the first kMaxAnswer
  // bytes.
  ASSERT_EQ(a.body.size(), kMaxAnswer);
  EXPECT_EQ(a.body, big.substr(0, kMaxAnswer));

  // GetJSON reads the same cut bytes, which no longer decode.
  JSONAnswer j = get(client, "/v1/noc/fleet");
  // The cut drops the closing quote and bracket, so the same bytes no longer decode.
  EXPECT_EQ(j.err, "dc " + remote.base() + ": answer is not valid JSON");
}

TEST(RemoteClient, NoAnswerIsAnErrorWithoutStatus) {
  RefusingPort refusing;
  FakeRemote dropping;
  FakeAnswer drop;
  drop.drop = true;
  dropping.on("GET", "/v1/noc/fleet", drop);
  struct Case {
    std::string name;
    std::string endpoint;
    std::string errPrefix;
  } cases[] = {
      {"refused", refusing.base(), "Get \"" + refusing.base() + "/v1/noc/fleet\": "},
      {"dropped", dropping.base(), "Get \"" + dropping.base() + "/v1/noc/fleet\": "},
      {"malformed endpoint", "http://exa mple.test", "Get \"http://exa mple.test/v1/noc/fleet\": "},
  };
  // A refused connection, a dropped answer and an endpoint containing a space all give an error
  // that quotes the full URL and leave the status at 0.
  for (const Case& c : cases) {
    const Client client = clientOf(c.endpoint);
    Answer a = call(client, "GET", "/v1/noc/fleet");
    // rfind with position 0 returns 0 only when err starts with the prefix.
    EXPECT_EQ(a.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << a.err;
    EXPECT_EQ(a.status, 0) << c.name;
    JSONAnswer j = get(client, "/v1/noc/fleet");
    EXPECT_EQ(j.err.rfind(c.errPrefix, 0), 0u) << c.name << ": " << j.err;
  }
}

// A remote that never answers: the client's own limit, the caller's
// deadline or the caller's cancellation ends the call, whichever comes
// first.
TEST(RemoteClient, TheEarlierOfTheTwoLimitsEndsASlowCall) {
  struct Case {
    std::string name;
    std::chrono::milliseconds clientLimit;
    std::chrono::milliseconds callerDeadline;  // 0: none
    bool cancel;
    std::string cause;
  } cases[] = {
      {"client time-out", 300ms, 0ms, false, httpclient::kErrClientTimeout},
      {"caller deadline", 10s, 300ms, false, ctx::kDeadlineExceeded},
      {"caller cancellation", 10s, 0ms, true, ctx::kCanceled},
  };
  for (const Case& c : cases) {
    FakeRemote remote;
    FakeAnswer slow = FakeAnswer::standard(200, "{}");
    // A 60 s delay is far beyond every limit in the cases, so the limit under test always ends the
    // call first.
    slow.delay = 60s;
    remote.on("GET", "/v1/noc/fleet", slow);
    Client client = clientOf(remote.base());
    // The HTTP client is replaced by one whose timeout is the case's limit, with the body cap kept
    // at kMaxAnswer.
    client.HTTP = httpclient::Client(httpclient::Options{c.clientLimit, kMaxAnswer});
    // With no deadline the context is still cancellable, so the canceller thread has something to
    // cancel.
    ctx::Ctx caller = c.callerDeadline.count() > 0
                          ? ctx::Context::withTimeout(ctx::Context::background(), c.callerDeadline)
                          : ctx::Context::withCancel(ctx::Context::background());
    std::thread canceller([&] {
      // Cancelling only after the fake has received the request makes cancellation interrupt a
      // call in flight rather than one not yet sent. In the other cases the thread does nothing.
      if (c.cancel && remote.waitForRequests(1, 30s)) caller->cancel();
    });
    JSONAnswer got = get(client, "/v1/noc/fleet", caller);
    // The thread captures the case and the fake by reference, so it is joined before they go out
    // of scope.
    canceller.join();
    // Each cause is appended after the same "Get \"<url>\": " prefix that the transport failures
    // use.
    EXPECT_EQ(got.err, "Get \"" + remote.base() + "/v1/noc/fleet\": " + c.cause) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::nocremote
