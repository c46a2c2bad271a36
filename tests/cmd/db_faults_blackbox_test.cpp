// The server when its database freezes or restarts, seen from outside: a
// frozen database costs each request no more than its own limit, a shutdown
// no more than its deadline, and no thread; a restarted one costs no
// request at all.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/exchange.h"
#include "tests/support/fake_agent.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/relay.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Exchange;
using testsupport::outcomes;
using testsupport::pump;
using testsupport::startMany;
using testsupport::acceptedConnections;
using testsupport::threadCount;

// Small, so that the count of the server's sessions in PostgreSQL says
// something.
constexpr int kPoolConns = 4;

// A raw HTTP/1.1 request to one of the server's loopback listeners: the
// method, target, extra header lines and a JSON body when given.
std::string rawRequest(const std::string& method, const std::string& target, const std::string& headers,
                       const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty()) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

const std::string kProbe = rawRequest("GET", "/healthz", "");

long long backendsOf(const std::string& database) {
  PGconn* conn = PQconnectdb(std::getenv("QUORVEL_TEST_PG"));
  const char* values[] = {database.c_str()};
  PGresult* res =
      PQexecParams(conn, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", 1, nullptr, values, nullptr, nullptr, 0);
  long long n = PQresultStatus(res) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(res, 0, 0)) : -1;
  PQclear(res);
  PQfinish(conn);
  return n;
}

// A PostgreSQL cluster of the test's own, which it may restart.
class OwnCluster {
 public:
  OwnCluster() : dir_(std::filesystem::temp_directory_path() / ("quorvel-restart-" + std::to_string(::getpid()))), port_(testsupport::freePort()) {
    run("start '" + dir_.string() + "' " + std::to_string(port_));
  }
  ~OwnCluster() {
    std::system((script() + " stop '" + dir_.string() + "' >/dev/null 2>&1").c_str());
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres"; }
  void restart() { run("restart '" + dir_.string() + "'"); }

 private:
  static std::string script() { return std::string(QUORVEL_SOURCE_DIR) + "/scripts/pg-cluster.sh"; }
  void run(const std::string& args) {
    if (std::system((script() + " " + args).c_str()) != 0) throw std::runtime_error("pg-cluster.sh " + args + " failed");
  }
  std::filesystem::path dir_;
  int port_;
};

class DbFaults;

struct FaultCase {
  const char* name;
  bool ownCluster;  // a cluster it restarts, instead of the relay to the shared one
  std::function<void(DbFaults&)> run;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DbFaults : public ::testing::TestWithParam<FaultCase> {
 public:
  void SetUp() override {
    std::string url;
    if (GetParam().ownCluster) {
      cluster_ = std::make_unique<OwnCluster>();
      url = cluster_->url();
    } else {
      tdb_ = std::make_unique<testsupport::TestDatabase>(testsupport::TestDatabase::Schema::Migrated);
      relay_ = std::make_unique<testsupport::PausableRelay>(testsupport::portOf(tdb_->url()));
      int upstream = 0;
      url = testsupport::throughRelay(tdb_->url(), relay_->port(), upstream);
    }
    url += " pool_max_conns=" + std::to_string(kPoolConns);
    proc_ = std::make_unique<testsupport::ServerProcess>(ports_.productionEnv(url));
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports_));
    auto signup = testsupport::httpRequest("POST", pub("/v1/signup"), {{"Content-Type", "application/json"}},
                                           R"({"name":"Faults","email":"faults@example.com","password":"correct horse battery"})");
    ASSERT_EQ(signup.status, 201) << signup.body;
    apiKey_ = signup.json().value("api_key", "");
    me_ = rawRequest("GET", "/v1/me", "Authorization: Bearer " + apiKey_ + "\r\n");
    // Every pooled connection open and idle.
    auto warm = startMany(2 * kPoolConns, ports_.pub, me_);
    pump(warm, Clock::now() + 30s);
    for (const auto& x : warm) ASSERT_EQ(x.status, 200) << outcomes(warm);
  }

  std::string pub(const std::string& path) const { return ports_.urls()[0] + path; }
  std::string noc(const std::string& path) const { return ports_.urls()[2] + path; }
  std::string internal(const std::string& path) const { return ports_.urls()[1] + path; }
  testsupport::ServerProcess& proc() { return *proc_; }
  testsupport::PausableRelay& relay() { return *relay_; }
  OwnCluster& cluster() { return *cluster_; }
  const std::string& me() const { return me_; }
  int pubPort() const { return ports_.pub; }
  int internalPort() const { return ports_.internal; }
  int nocPort() const { return ports_.noc; }
  const std::string& apiKey() const { return apiKey_; }
  const std::string& database() const { return tdb_->name(); }

  // Threads once the server has started what it starts lazily.
  long settledThreads() { return testsupport::settledThreadCount(proc_->pid()); }

  // Waits until the public listener has accepted this many open
  // connections: those sent before a shutdown must be in by then, or the
  // closed listener leaves them unanswered.
  bool accepted(long connections) {
    return testsupport::eventually([&] { return acceptedConnections(ports_.pub) >= connections; }, 10s);
  }

  int records(const std::string& msg) {
    int n = 0;
    for (const auto& r : proc_->records()) n += r.value("msg", "") == msg;
    return n;
  }

 private:
  testsupport::ListenerPorts ports_;
  std::unique_ptr<testsupport::TestDatabase> tdb_;
  std::unique_ptr<testsupport::PausableRelay> relay_;
  std::unique_ptr<OwnCluster> cluster_;
  std::unique_ptr<testsupport::ServerProcess> proc_;
  std::string me_;
  std::string apiKey_;
};

// Every exchange answered with `status` and `body` by `until`.
void expectAll(std::vector<Exchange>& xs, Clock::time_point until, int status, const std::string& body) {
  pump(xs, until);
  for (const auto& x : xs) {
    ASSERT_TRUE(x.done && x.error.empty() && x.status == status && x.body == body) << outcomes(xs);
  }
}

void oneProbeOnAnIdlePooledConnection(DbFaults& t) {
  t.relay().pause();
  const auto start = Clock::now();
  auto probe = startMany(1, t.pubPort(), kProbe);
  expectAll(probe, start + 3s, 503, "db down");
  ASSERT_TRUE(t.proc().waitForRecord("healthz: db ping failed", 10s).has_value());
  int failures = 0;
  for (const auto& r : t.proc().records()) {
    if (r.value("msg", "") != "healthz: db ping failed") continue;
    ++failures;
    EXPECT_EQ(r.value("level", ""), "ERROR");
    EXPECT_NE(r.value("err", ""), "");
  }
  EXPECT_EQ(failures, 1);
}

void concurrentProbesCostNoThreads(DbFaults& t) {
  const long before = t.settledThreads();
  t.relay().pause();
  for (int n : {5, 50}) {
    SCOPED_TRACE(std::to_string(n) + " probes");
    const auto start = Clock::now();
    auto probes = startMany(n, t.pubPort(), kProbe);
    pump(probes, start + 1s);
    EXPECT_EQ(threadCount(t.proc().pid()), before) << "while " << n << " probes wait";
    // Each ends at its 2 s limit; the bound only ends a failing test.
    expectAll(probes, start + 15s, 503, "db down");
  }
  t.relay().resume();
  auto probe = startMany(1, t.pubPort(), kProbe);
  expectAll(probe, Clock::now() + 3s, 200, "ok");
  EXPECT_EQ(t.settledThreads(), before);
}

// Requests that wait on a database that stopped answering (for a pooled
// connection or for a statement) end with their context, which ends before
// the write limit: each is answered in full, with the answer a failed
// statement or lookup gets, instead of having its connection cut. A poll
// already waiting answers that no task came.
void requestsWaitingOnASilentDatabaseAreAnswered(DbFaults& t) {
  using nlohmann::json;
  const std::string nocURL = t.noc("");
  auto boot = testsupport::httpRequest("POST", nocURL + "/v1/noc/bootstrap", {{"Content-Type", "application/json"}},
                                       R"({"name":"Root","email":"root@example.com","password":"correct horse battery"})");
  ASSERT_EQ(boot.status, 201) << boot.body;
  auto login = testsupport::httpRequest("POST", nocURL + "/v1/noc/login", {{"Content-Type", "application/json"}},
                                        R"({"email":"root@example.com","password":"correct horse battery"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string setCookie = login.header("set-cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  ASSERT_EQ(cookie.rfind("quorvel_session=", 0), 0u) << setCookie;
  auto minted = testsupport::httpRequest("POST", nocURL + "/v1/noc/service-tokens",
                                         {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Origin", nocURL}},
                                         R"({"name":"watch","role":"observer"})");
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string serviceToken = minted.json().value("token", "");
  testsupport::FakeAgent agent(t.internal(""), "test-node");
  auto reg = agent.registerNode("test-install-token");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string tenantKey = "Authorization: Bearer " + t.apiKey() + "\r\n";
  const std::string nodeAuth = "Authorization: Bearer " + agent.token() + "\r\nX-Quorvel-Version: 1\r\n";
  const std::string poll = rawRequest("GET", "/agent/nodes/" + agent.nodeID() + "/tasks/next", nodeAuth);

  // Admitted and waiting for a task before the database goes silent.
  auto waitingPoll = startMany(1, t.internalPort(), poll);
  ASSERT_TRUE(testsupport::eventually([&] { return acceptedConnections(t.internalPort()) >= 1; }, 10s));
  pump(waitingPoll, Clock::now() + 1s);
  ASSERT_FALSE(waitingPoll[0].done) << outcomes(waitingPoll);
  t.relay().pause();

  struct Case {
    const char* name;
    int port;
    std::string request;
    int status;
    std::string body;
  };
  // A failed statement is a 500; a chain's failed lookup is the refusal an
  // unknown credential gets (and a warning in the log).
  const std::string failed = "{\"error\":\"internal error\"}\n";
  const std::vector<Case> cases = {
      {"tenant list", t.pubPort(), rawRequest("GET", "/v1/projects", tenantKey), 500, failed},
      {"tenant record", t.pubPort(), rawRequest("GET", "/v1/me", tenantKey), 500, failed},
      {"tenant creation", t.pubPort(), rawRequest("POST", "/v1/projects", tenantKey, R"({"name":"frozen"})"), 500,
       failed},
      {"operator view, service token", t.nocPort(),
       rawRequest("GET", "/v1/noc/overview", "Authorization: Bearer " + serviceToken + "\r\n"), 401,
       "{\"error\":\"operator session or service token required\"}\n"},
      {"operator session", t.nocPort(), rawRequest("GET", "/v1/noc/me", "Cookie: " + cookie + "\r\n"), 401,
       "{\"error\":\"operator session required\"}\n"},
      {"poll still looking its node up", t.internalPort(), poll, 401, "{\"error\":\"unauthorized\"}\n"},
  };
  std::vector<Exchange> xs;
  for (const Case& c : cases) xs.push_back(std::move(startMany(1, c.port, c.request)[0]));
  // Past the write limit (35 s from each request's header): an exchange cut
  // by it ends without a status.
  pump(xs, Clock::now() + 40s);
  pump(waitingPoll, Clock::now() + 1s);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(xs[i].done && xs[i].error.empty()) << "cut without an answer: " << xs[i].error;
    EXPECT_EQ(xs[i].status, cases[i].status);
    EXPECT_EQ(xs[i].body, cases[i].body);
  }
  EXPECT_TRUE(waitingPoll[0].done && waitingPoll[0].error.empty()) << outcomes(waitingPoll);
  EXPECT_EQ(waitingPoll[0].status, 200);
  EXPECT_EQ(waitingPoll[0].body, "{\"task\":null}\n");
  // The failures are logged as any failed statement or lookup is; the
  // records may reach this process a moment after the answers.
  EXPECT_TRUE(t.proc().waitForStderr("request failed", 10s)) << t.proc().stderrText();
  std::set<std::string> steps;
  const std::set<std::string> lookups = {"node token lookup", "operator session lookup", "service token lookup"};
  testsupport::eventually(
      [&] {
        steps.clear();
        for (const auto& r : t.proc().records()) {
          if (r.value("msg", "") == "best-effort step failed") steps.insert(r.value("step", ""));
        }
        return steps == lookups;
      },
      10s);
  EXPECT_EQ(steps, lookups);

  // Once the database answers again the creation was applied at most once.
  t.relay().resume();
  auto listed = testsupport::httpRequest("GET", t.pub("/v1/projects"), {{"Authorization", "Bearer " + t.apiKey()}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  int frozen = 0;
  for (const auto& project : listed.json()) frozen += project.value("name", "") == "frozen";
  EXPECT_LE(frozen, 1);
}

void shutdownWithAStatementWaitingPassesItsDeadline(DbFaults& t) {
  t.relay().pause();
  auto me = startMany(1, t.pubPort(), t.me());
  auto probes = startMany(5, t.pubPort(), kProbe);
  ASSERT_TRUE(t.accepted(6));
  const auto signalled = Clock::now();
  t.proc().signal(SIGTERM);
  auto status = t.proc().waitExit(30s);
  ASSERT_TRUE(status.has_value()) << "still running 30 s after SIGTERM";
  EXPECT_EQ(*status, 1);
  EXPECT_GE(Clock::now() - signalled, 9s);
  auto server = t.proc().waitForRecord("server", 1s);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->value("level", ""), "ERROR");
  EXPECT_NE(server->value("err", "").find("context deadline exceeded"), std::string::npos) << *server;
  // The probes were answered before the deadline.
  expectAll(probes, Clock::now() + 1s, 503, "db down");
}

void shutdownWithOnlyProbesWaitingIsClean(DbFaults& t) {
  t.relay().pause();
  auto probes = startMany(5, t.pubPort(), kProbe);
  ASSERT_TRUE(t.accepted(5));
  t.proc().signal(SIGTERM);
  expectAll(probes, Clock::now() + 10s, 503, "db down");
  auto status = t.proc().waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(t.records("server"), 0);
}

void resumeServesAgainWithinThePool(DbFaults& t) {
  t.relay().pause();
  auto probes = startMany(20, t.pubPort(), kProbe);
  auto me = startMany(2 * kPoolConns, t.pubPort(), t.me());
  expectAll(probes, Clock::now() + 3s, 503, "db down");
  t.relay().resume();
  auto probe = startMany(1, t.pubPort(), kProbe);
  expectAll(probe, Clock::now() + 3s, 200, "ok");
  // Waited through the freeze, well inside their limit.
  expectAll(me, Clock::now() + 10s, 200, me[0].body);
  auto again = startMany(2 * kPoolConns, t.pubPort(), t.me());
  pump(again, Clock::now() + 10s);
  for (const auto& x : again) ASSERT_EQ(x.status, 200) << outcomes(again);
  // Sessions of connections the server gave up end as the relay delivers
  // their end.
  long long sessions = 0;
  for (auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    sessions = backendsOf(t.database());
    if (sessions <= kPoolConns) break;
  }
  EXPECT_LE(sessions, kPoolConns);
}

void restartCostsNoRequest(DbFaults& t) {
  auto boot = testsupport::httpRequest("POST", t.noc("/v1/noc/bootstrap"), {{"Content-Type", "application/json"}},
                                       R"({"name":"Root","email":"root@example.com","password":"correct horse battery"})");
  ASSERT_EQ(boot.status, 201) << boot.body;
  auto warm = startMany(40, t.pubPort(), t.me());
  pump(warm, Clock::now() + 30s);
  for (const auto& x : warm) ASSERT_EQ(x.status, 200) << outcomes(warm);

  t.cluster().restart();
  for (int i = 0; i < 40; ++i) {
    auto one = startMany(1, t.pubPort(), t.me());
    pump(one, Clock::now() + 10s);
    ASSERT_EQ(one[0].status, 200) << "request " << i << " after the restart: " << outcomes(one) << one[0].body;
  }
  auto login = testsupport::httpRequest("POST", t.noc("/v1/noc/login"), {{"Content-Type", "application/json"}},
                                        R"({"email":"root@example.com","password":"correct horse battery"})");
  EXPECT_EQ(login.status, 200) << login.body;
}

const FaultCase kCases[] = {
    {"OneProbeOnAnIdlePooledConnection", false, oneProbeOnAnIdlePooledConnection},
    {"ConcurrentProbesCostNoThreads", false, concurrentProbesCostNoThreads},
    {"RequestsWaitingOnASilentDatabaseAreAnswered", false, requestsWaitingOnASilentDatabaseAreAnswered},
    {"ShutdownWithAStatementWaitingPassesItsDeadline", false, shutdownWithAStatementWaitingPassesItsDeadline},
    {"ShutdownWithOnlyProbesWaitingIsClean", false, shutdownWithOnlyProbesWaitingIsClean},
    {"ResumeServesAgainWithinThePool", false, resumeServesAgainWithinThePool},
    {"RestartCostsNoRequest", true, restartCostsNoRequest},
};

TEST_P(DbFaults, Case) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Database, DbFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
