// The fleet fan-out against FakeRemotes: an entry for every connected
// datacenter, fetches that end with the views that asked, and views that
// share one fan-out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/api/noc/remote/fleet_fanout.h"
#include "internal/api/request_context.h"
#include "tests/api/noc/remote/remote_fixture.h"
#include "tests/support/quick_outbound.h"

namespace quorvel::api::noc::remote {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeRemote;
using testing::RefusingPort;

class FanOutTest : public RemoteTest {
 protected:
  // A datacenter of the hub connected to the endpoint; returns its id.
  std::string connectedDatacenter(const std::string& slug, const std::string& endpoint) {
    const std::string id = auth::newUUID();
    sql("INSERT INTO datacenters (id, slug, name) VALUES ($1, $2, $2)", {id, slug});
    if (!endpoint.empty()) connect(endpoint, id);
    return id;
  }

  std::map<std::string, remoteFleetResult> fanOut(const std::vector<std::string>& ids,
                                                  const std::vector<std::string>& slugs,
                                                  ctx::Ctx c = ctx::Context::background()) {
    http::Request r;
    r.ctx = std::move(c);
    withOperator(r, model::operatorIdentity{observer_.id, observer_.email, "Observer", "observer"});
    return *async::runBlocking(fetchRemoteFleets(*h_->server, r, ids, slugs));
  }
};

TEST_F(FanOutTest, EveryConnectedDatacenterGetsAnEntry) {
  // A server whose limits a sleeping remote meets in seconds.
  h_ = harness({}, testsupport::quickOutbound());
  EXPECT_TRUE(fanOut({kOtherDatacenter, kDefaultDatacenter}, {"other", "default"}).empty());

  FakeRemote answering, sleeping, revoked;
  answering.on("GET", "/v1/noc/fleet",
               FakeAnswer::standard(200, R"({"health":"attention","datacenters":[{"id":"d1","source":"inner"}],)"
                                         R"("attention":[{"id":"a1","severity":"warning"},null],)"
                                         R"("rollouts_in_flight":[{"id":"r1"}],"extra":{"ignored":true}})"));
  FakeAnswer slow = FakeAnswer::standard(200, R"({"health":"healthy"})");
  slow.delay = 30s;
  sleeping.on("GET", "/v1/noc/fleet", slow);
  revoked.on("GET", "/v1/noc/fleet", FakeAnswer::standard(401, R"({"error":"unauthorized"})"));
  RefusingPort refusing;

  const std::vector<std::string> ids = {connectedDatacenter("ans", answering.base()),
                                        connectedDatacenter("ref", refusing.base()),
                                        connectedDatacenter("slp", sleeping.base()),
                                        connectedDatacenter("rev", revoked.base()),
                                        connectedDatacenter("loc", "")};
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, remoteFleetResult> got = fanOut(ids, {"ans", "ref", "slp", "rev", "loc"});
  // Bounded by the per-call limit, not the sleeping remote's 30 s.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 25.0);

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.count(ids[4]), 0u);
  const remoteFleetResult& ok = got.at(ids[0]);
  EXPECT_EQ(ok.Err, "");
  EXPECT_EQ(ok.Slug, "ans");
  EXPECT_EQ(ok.Health, "attention");
  ASSERT_EQ(ok.Cards.size(), 1u);
  EXPECT_EQ(ok.Cards[0].dump(), R"({"id":"d1","source":"ans"})");
  ASSERT_EQ(ok.Attention.size(), 1u);  // the null item dropped
  EXPECT_EQ(ok.Attention[0].dump(), R"({"id":"a1","severity":"warning","source":"ans"})");
  ASSERT_EQ(ok.Rollouts.size(), 1u);
  EXPECT_EQ(ok.Rollouts[0]["source"], "ans");
  for (std::size_t i : {1u, 2u, 3u}) {
    const remoteFleetResult& failed = got.at(ids[i]);
    EXPECT_NE(failed.Err, "") << i;
    EXPECT_TRUE(failed.Cards.empty() && failed.Attention.empty() && failed.Rollouts.empty() && failed.Health.empty())
        << i;
  }
  for (FakeRemote* remote : {&answering, &sleeping, &revoked}) {
    ASSERT_EQ(remote->requests().size(), 1u);
    const testing::ReceivedRequest seen = remote->requests()[0];
    EXPECT_EQ(seen.target, "/v1/noc/fleet");
    EXPECT_EQ(seen.header("X-Noc-Fanout"), "1");
    EXPECT_EQ(seen.header("X-Noc-Actor"), observer_.id);
    EXPECT_EQ(seen.header("Authorization"), std::string("Bearer ") + kRemoteToken);
  }
}

// A request that goes away ends every fetch at once, and the fan-out still
// returns an entry for each.
TEST_F(FanOutTest, ACancelledRequestEndsEveryFetch) {
  FakeAnswer slow = FakeAnswer::standard(200, R"({"health":"healthy"})");
  slow.delay = 60s;
  FakeRemote first, second;
  first.on("GET", "/v1/noc/fleet", slow);
  second.on("GET", "/v1/noc/fleet", slow);
  const std::vector<std::string> ids = {connectedDatacenter("one", first.base()),
                                        connectedDatacenter("two", second.base())};
  const ctx::Ctx request = ctx::Context::withCancel(ctx::Context::background());
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread goneAway([&] {
    if (first.waitForRequests(1, 60s) && second.waitForRequests(1, 60s)) {
      cancelledAt = std::chrono::steady_clock::now();
      request->cancel();
    }
  });
  std::map<std::string, remoteFleetResult> got = fanOut(ids, {"one", "two"}, request);
  const auto returnedAt = std::chrono::steady_clock::now();
  goneAway.join();
  ASSERT_EQ(got.size(), 2u);
  for (const std::string& id : ids) {
    EXPECT_NE(got.at(id).Err.find("context canceled"), std::string::npos) << got.at(id).Err;
  }
  // Well before the client's own 10-second limit would have ended them.
  EXPECT_LT(std::chrono::duration<double>(returnedAt - cancelledAt).count(), 8.0);
}

// A remote whose fleet answers wait until the test lets them go; it serves
// every caller at once, so each fetch that reaches it is seen at once.
class HeldRemote {
 public:
  HeldRemote()
      : server_([this](const testing::ReceivedRequest&) { return answer(); }, "127.0.0.1", 0,
                testing::FakeHttpServer::Serving::kConcurrently) {}
  ~HeldRemote() { release(); }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string base() const { return server_.base(); }
  const testing::FakeHttpServer& server() const { return server_; }

 private:
  FakeAnswer answer() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [this] { return released_; });
    return FakeAnswer::standard(200, R"({"health":"healthy","datacenters":[{"id":"d1"}],"attention":[]})");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Last: it stops, and no answer waits any more, before the rest goes.
  testing::FakeHttpServer server_;
};

// Views that ask while a fan-out over the same datacenters is under way
// share it: the remote is asked once, not once per view, and every view
// gets its answer.
TEST_F(FanOutTest, ViewsThatAskMeanwhileShareTheFanOut) {
  HeldRemote remote;
  const std::vector<std::string> ids = {connectedDatacenter("shared", remote.base())};
  const std::vector<std::string> slugs = {"shared"};
  constexpr int kViews = 5;
  std::vector<std::future<std::map<std::string, remoteFleetResult>>> views;
  for (int i = 0; i < kViews; ++i) views.push_back(std::async(std::launch::async, [&] { return fanOut(ids, slugs); }));
  ASSERT_TRUE(remote.server().waitForRequests(1, 30s));
  // Every view has long asked by now; while the first fetch is held, none
  // other reaches the remote.
  EXPECT_FALSE(remote.server().waitForRequests(2, 3s)) << remote.server().requests().size() << " fetches";
  remote.release();
  for (auto& view : views) {
    const std::map<std::string, remoteFleetResult> got = view.get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(ids[0]).Err, "");
    ASSERT_EQ(got.at(ids[0]).Cards.size(), 1u);
    EXPECT_EQ(got.at(ids[0]).Cards[0].dump(), R"({"id":"d1","source":"shared"})");
  }
}

// A view whose client goes away leaves the shared fetch to the views still
// waiting; only the last one to go ends it (ACancelledRequestEndsEveryFetch).
TEST_F(FanOutTest, AViewThatGoesAwayDoesNotEndTheOthersFetch) {
  HeldRemote remote;
  const std::vector<std::string> ids = {connectedDatacenter("shared", remote.base())};
  const std::vector<std::string> slugs = {"shared"};
  auto staying = std::async(std::launch::async, [&] { return fanOut(ids, slugs); });
  ASSERT_TRUE(remote.server().waitForRequests(1, 30s));
  const ctx::Ctx goneAway = ctx::Context::withCancel(ctx::Context::background());
  auto leaving = std::async(std::launch::async, [&] { return fanOut(ids, slugs, goneAway); });
  goneAway->cancel();
  remote.release();
  const std::map<std::string, remoteFleetResult> got = staying.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(ids[0]).Err, "");
  EXPECT_EQ(got.at(ids[0]).Cards.size(), 1u);
}

TEST_F(FanOutTest, AnswersOutOfShapeAreFailures) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  } cases[] = {
      {"no attention", R"({"health":"healthy","datacenters":[]})", true},
      {"nulls", R"({"health":null,"datacenters":null})", true},
      {"a list", R"([])", false},
      {"health not text", R"({"health":3})", false},
      {"item not an object", R"({"attention":["critical"]})", false},
      {"list not a list", R"({"rollouts_in_flight":{}})", false},
      {"cut JSON", R"({"health":"heal)", false},
  };
  std::vector<std::unique_ptr<FakeRemote>> remotes;
  std::vector<std::string> ids, slugs;
  for (const Case& c : cases) {
    remotes.push_back(std::make_unique<FakeRemote>());
    remotes.back()->on("GET", "/v1/noc/fleet", FakeAnswer::standard(200, c.body));
    slugs.push_back("dc" + std::to_string(ids.size()));
    ids.push_back(connectedDatacenter(slugs.back(), remotes.back()->base()));
  }
  std::map<std::string, remoteFleetResult> got = fanOut(ids, slugs);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got.at(ids[i]).Err.empty(), cases[i].ok) << cases[i].name << ": " << got.at(ids[i]).Err;
    EXPECT_TRUE(got.at(ids[i]).Attention.empty()) << cases[i].name;
  }
  EXPECT_EQ(got.at(ids[0]).Health, "healthy");
}

}  // namespace
}  // namespace quorvel::api::noc::remote
