/*
 * Tests the key-creating Client and its raw post call against in-process fakes: FakeGarage issues
 * keys, FakeRemote answers chosen routes, and RefusingPort refuses connections. Each test drives
 * the client through createKey or post. It then checks both the returned value and the requests
 * the fake recorded. This pins the request target, headers and body, the error texts for each kind
 * of answer, and that a failed call is not retried.
 */
#include "internal/garage/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/fake_garage.h"

namespace quorvel::garage {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeGarage;
using testing::FakeRemote;
using testing::RefusingPort;

constexpr const char* kToken = "admin-t0ken";

// Runs CreateKey to completion on the calling thread. Most callers leave the context null; the
// cancellation case passes one it can cancel from another thread.
AccessKey createKey(const Client& client, const std::string& name, ctx::Ctx c = nullptr) {
  return async::runBlocking(client.CreateKey(std::move(c), name));
}

TEST(GarageClient, CreateKeySendsTheKeyRequestAndReturnsTheCredentials) {
  FakeGarage garage;
  const Client client(garage.base(), kToken);
  AccessKey key = createKey(client, "quorv-shop-default");

  ASSERT_TRUE(key.ok()) << key.err;
  ASSERT_EQ(garage.issued().size(), 1u);
  EXPECT_EQ(key.accessKeyId, garage.issued()[0].accessKeyId);
  EXPECT_EQ(key.secretAccessKey, garage.issued()[0].secretAccessKey);

  auto got = garage.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // With no query the target still ends in "?", and the transport-failure tests expect that same
  // target inside their error text.
  EXPECT_EQ(got[0].target, "/v2/CreateKey?");
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // The body carries only the name and neverExpires set to true.
  EXPECT_EQ(got[0].body, R"({"name":"quorv-shop-default","neverExpires":true})");

  // Every call is a new key in the pool, also under the same name.
  AccessKey again = createKey(client, "quorv-shop-default");
  ASSERT_TRUE(again.ok()) << again.err;
  EXPECT_NE(again.accessKeyId, key.accessKeyId);
}

TEST(GarageClient, PostEncodesTheQueryAndSendsNoBodyWhenGivenNone) {
  FakeRemote pool;
  pool.on("POST", "/v2/GetKeyInfo", FakeAnswer::standard(204, ""));
  const Client client(pool.base(), kToken);
  // Query keys come out sorted in the target, so "id" goes before "search". A space becomes "+"
  // and a literal "+" becomes "%2B": "a b+c" is sent as "a+b%2Bc".
  const Query query = {{"search", "a b+c"}, {"id", "GK1"}};
  json::Json answer;
  std::string err = async::runBlocking(client.post(nullptr, "/v2/GetKeyInfo", query, std::nullopt, &answer));

  EXPECT_EQ(err, "");
  EXPECT_TRUE(answer.is_null());  // an empty 2xx body decodes nothing
  auto got = pool.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v2/GetKeyInfo?id=GK1&search=a+b%2Bc");
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kToken);
  // With std::nullopt as the body the client sends neither a body nor a Content-Type header.
  EXPECT_FALSE(got[0].hasHeader("Content-Type"));
  EXPECT_EQ(got[0].body, "");

  // Without a receiving value, a 2xx body is not read as JSON at all.
  pool.on("POST", "/v2/GetKeyInfo", FakeAnswer::standard(200, "not json"));
  err = async::runBlocking(client.post(nullptr, "/v2/GetKeyInfo", query, std::nullopt, nullptr));
  EXPECT_EQ(err, "");
}

TEST(GarageClient, AnswersThatGiveNoKey) {
  const std::string prefix = "garage /v2/CreateKey: ";
  const std::string body500(500, 'e');
  const std::string body200(200, 'f');
  // A document one byte over the answer cap is cut and then fails to decode;
  // one that fits the cap exactly is read whole.
  auto paddedTo = [](std::size_t size) {
    std::string head = R"({"accessKeyId":"GKa","secretAccessKey":"s","pad":")";
    // Builds a JSON object of exactly `size` bytes: the head, then padding of size minus the head
    // minus 2, then the two closing characters `"}`.
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string err;  // "" for a key
  } cases[] = {
      {"long refusal cut at 200 bytes", 403, body500, prefix + "403 Forbidden: " + body500.substr(0, 200) + "..."},
      {"refusal of exactly 200 bytes", 400, body200, prefix + "400 Bad Request: " + body200},
      {"server error", 500, "", prefix + "500 Internal Server Error: "},
      {"redirect", 302, "", prefix + "302 Found: "},
      {"empty 200", 200, "", kErrMissingCredentials},
      {"empty object", 200, "{}", kErrMissingCredentials},
      {"no secret", 200, R"({"accessKeyId":"GKa"})", kErrMissingCredentials},
      {"empty secret", 200, R"({"accessKeyId":"GKa","secretAccessKey":""})", kErrMissingCredentials},
      {"id not text", 200, R"({"accessKeyId":7,"secretAccessKey":"s"})", kErrMissingCredentials},
      {"not an object", 200, R"(["GKa","s"])", kErrMissingCredentials},
      {"not JSON", 200, "<html>", prefix + "answer is not valid JSON"},
      {"over the cap", 200, paddedTo(kMaxAnswer + 1), prefix + "answer is not valid JSON"},
      {"at the cap", 200, paddedTo(kMaxAnswer), ""},
      {"201 is success", 201, R"({"accessKeyId":"GKa","secretAccessKey":"s"})", ""},
  };
  FakeGarage garage;
  const Client client(garage.base(), kToken);
  // One fake serves every case, and answer() sets what it replies next. This is why the request
  // count at the end can equal the number of cases.
  for (const Case& c : cases) {
    garage.answer(c.status, c.body);
    AccessKey key = createKey(client, "k");
    EXPECT_EQ(key.err, c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(key.accessKeyId, "GKa") << c.name;
      EXPECT_EQ(key.secretAccessKey, "s") << c.name;
    } else {
      // Joining the two fields checks that both stay empty on every failure.
      EXPECT_EQ(key.accessKeyId + key.secretAccessKey, "") << c.name;
    }
  }
  // One call each: nothing retried.
  EXPECT_EQ(garage.requests().size(), std::size(cases));
}

TEST(GarageClient, TransportFailuresComeBackAsTheyAre) {
  // The default options are pinned here: a 15 second timeout and an answer cap of 64 KiB.
  EXPECT_EQ(httpOptions().timeout, kTimeout);
  EXPECT_EQ(kTimeout, 15s);
  EXPECT_EQ(httpOptions().maxBody, 65536u);

  {
    RefusingPort refusing;
    const Client client(refusing.base(), kToken);
    AccessKey key = createKey(client, "k");
    // Only the prefix `Post "<url>": ` is checked. The rest is the transport's own error text for
    // a refused connection.
    EXPECT_EQ(key.err.rfind("Post \"" + refusing.base() + "/v2/CreateKey?\": ", 0), 0u) << key.err;
  }
  {
    // The client's own limit, shortened here: a pool that never answers.
    FakeGarage garage;
    garage.issueKeys(60s);
    // The timeout is shortened to 300 ms, so the test does not wait out the default 15 seconds.
    const Client client(garage.base(), kToken, httpclient::Client(httpclient::Options{300ms, kMaxAnswer}));
    AccessKey key = createKey(client, "k");
    EXPECT_EQ(key.err, "Post \"" + garage.base() + "/v2/CreateKey?\": " + httpclient::kErrClientTimeout);
  }
  {
    // The tenant's request ends while the pool is still working on the key.
    FakeGarage garage;
    garage.issueKeys(60s);
    const Client client(garage.base(), kToken);
    auto c = ctx::Context::withCancel(ctx::Context::background());
    // The cancel is sent only after the fake has received the request. That way the cancel hits a
    // call already in flight, not one that has not been sent yet. The thread is joined before the
    // error is checked.
    std::thread canceller([&] {
      if (garage.waitForRequests(1, 30s)) c->cancel();
    });
    AccessKey key = createKey(client, "k", c);
    canceller.join();
    EXPECT_EQ(key.err, "Post \"" + garage.base() + "/v2/CreateKey?\": context canceled");
  }
}

}  // namespace
}  // namespace quorvel::garage
