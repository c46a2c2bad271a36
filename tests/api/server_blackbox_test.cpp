// The three listeners of the real binary: health, version, request ids,
// listener failures and shutdown, seen from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::httpRequest;
using testsupport::ServerProcess;
using Ports = testsupport::ListenerPorts;

// A record without msg reads as the empty string and never matches.
bool hasRecord(ServerProcess& proc, const std::string& msg) {
  for (const auto& rec : proc.records())
    if (rec.value("msg", "") == msg) return true;
  return false;
}

// Starts the real binary on three free ports against a fresh migrated database and waits until
// every listener accepts.
TEST(ServerBlackbox, HealthVersionAndRequestIdsOnEveryListener) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  Ports ports;
  ServerProcess proc(ports.env(tdb.url()));
  ASSERT_TRUE(testsupport::waitServing(proc, ports));

  // Version nibble 4 and variant nibble 8, 9, a or b.
  const std::regex uuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> freshIDs;
  // None of the health requests brings an id, so three distinct entries in freshIDs show that each
  // one got a fresh id.
  for (const auto& base : ports.urls()) {
    SCOPED_TRACE(base);
    auto health = httpRequest("GET", base + "/healthz");
    ASSERT_EQ(health.error, "");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.header("content-type"), "text/plain; charset=utf-8");

    auto version = httpRequest("GET", base + "/version", {{"X-Request-Id", "abc"}});
    EXPECT_EQ(version.status, 200);
    // Compared byte for byte, trailing newline included. The datacenter is empty when none is
    // configured.
    EXPECT_EQ(version.body, "{\"datacenter\":\"\",\"protocol_max\":1,\"protocol_min\":1,\"version\":\"1.0.0\"}\n");
    EXPECT_EQ(version.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(version.header("x-request-id"), "abc");

    EXPECT_TRUE(std::regex_match(health.header("x-request-id"), uuidV4)) << health.header("x-request-id");
    freshIDs.insert(health.header("x-request-id"));
  }
  EXPECT_EQ(freshIDs.size(), 3u);

  // Repeated header: the first value is echoed. An unmatched request on the
  // internal listener (no console there) still carries an id.
  auto repeated = httpRequest("GET", ports.urls()[0] + "/version", {{"X-Request-Id", "first"}, {"X-Request-Id", "second"}});
  EXPECT_EQ(repeated.header("x-request-id"), "first");
  // Index 1 is the internal listener.
  auto unmatched = httpRequest("GET", ports.urls()[1] + "/no/such/route", {{"X-Request-Id", "lost-1"}});
  EXPECT_EQ(unmatched.status, 404);
  EXPECT_EQ(unmatched.header("x-request-id"), "lost-1");
  auto unmatchedFresh = httpRequest("GET", ports.urls()[1] + "/no/such/route");
  EXPECT_TRUE(std::regex_match(unmatchedFresh.header("x-request-id"), uuidV4));

  // Waits for the transport record before signalling, so it is known to have been written before
  // shutdown.
  EXPECT_TRUE(proc.waitForRecord("internal listener: plain HTTP (no TLS configured)", 10s));
  proc.signal(SIGTERM);
  // SIGTERM must lead to a graceful exit with status 0 within 15 s.
  auto status = proc.waitExit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << proc.stderrText();
  // Per-request records sit below the threshold and never appear (all the
  // server wrote is in once it has exited).
  EXPECT_FALSE(hasRecord(proc, "http"));
}

TEST(ServerBlackbox, VersionNamesTheConfiguredDatacenter) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  Ports ports;
  auto env = ports.env(tdb.url());
  // The configured id must appear verbatim in the version body.
  env["QUORVEL_DATACENTER_ID"] = "11111111-2222-4333-8444-555555555555";
  ServerProcess proc(env);
  ASSERT_TRUE(testsupport::waitServing(proc, ports));
  auto version = httpRequest("GET", ports.urls()[0] + "/version");
  EXPECT_EQ(version.body,
            "{\"datacenter\":\"11111111-2222-4333-8444-555555555555\",\"protocol_max\":1,\"protocol_min\":1,"
            "\"version\":\"1.0.0\"}\n");
}

TEST(ServerBlackbox, HealthzReportsALostDatabase) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  Ports ports;
  ServerProcess proc(ports.env(tdb.url()));
  ASSERT_TRUE(testsupport::waitServing(proc, ports));
  ASSERT_EQ(httpRequest("GET", ports.urls()[0] + "/healthz").status, 200);

  // Runs over an admin connection, since the test database itself is being dropped. FORCE ends the
  // server's open sessions.
  testsupport::TestDatabase::adminExec("DROP DATABASE " + tdb.name() + " WITH (FORCE)");
  auto started = std::chrono::steady_clock::now();
  auto health = httpRequest("GET", ports.urls()[0] + "/healthz");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "db down");
  // Bounds the ping, so a lost database yields 503 quickly instead of a hanging request.
  EXPECT_LT(took, 3500ms);
  auto rec = proc.waitForRecord("healthz: db ping failed", 10s);
  ASSERT_TRUE(rec);
  // The failure is logged at ERROR level with a non-empty err field.
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_FALSE(rec->value("err", "").empty());
}

TEST(ServerBlackbox, PortInUseEndsTheProcessAfterTheListeningRecord) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  Ports ports;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(ports.noc));
  // The noc port is taken before the server starts, so its bind there must fail.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  ServerProcess proc(ports.env(tdb.url()));
  auto status = proc.waitExit(testsupport::kServerStartLimit);
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The exit can be seen before the reader has taken the last line from the pipe.
  ASSERT_TRUE(proc.waitForRecord("server", 5s));
  // -1 means not seen. The positions show the order in which records appeared.
  int listening = -1, server = -1, i = 0;
  std::string err;
  for (const auto& rec : proc.records()) {
    if (rec.value("msg", "") == "control plane listening") {
      listening = i;
      EXPECT_EQ(rec.value("public", ""), "127.0.0.1:" + std::to_string(ports.pub));
      EXPECT_EQ(rec.value("internal", ""), "127.0.0.1:" + std::to_string(ports.internal));
      EXPECT_EQ(rec.value("noc", ""), "127.0.0.1:" + std::to_string(ports.noc));
    }
    if (rec.value("msg", "") == "server") {
      server = i;
      err = rec.value("err", "");
    }
    ++i;
  }
  ASSERT_GE(listening, 0);
  // The server error must come after the listening record, so the failure is seen after the
  // listeners are reported.
  EXPECT_GT(server, listening);
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
  // The other listeners were closed with it.
  EXPECT_FALSE(testsupport::waitForPort(ports.pub, 200ms));
}

TEST(ServerBlackbox, UnloadableInternalTLSEndsTheProcess) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  Ports ports;
  auto env = ports.env(tdb.url());
  // The paths do not exist, so loading the internal certificate fails at start-up.
  env["INTERNAL_TLS_CERT_FILE"] = "/nonexistent/cert.pem";
  env["INTERNAL_TLS_KEY_FILE"] = "/nonexistent/key.pem";
  ServerProcess proc(env);
  auto status = proc.waitExit(testsupport::kServerStartLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The process has already exited, so a short wait covers the pipe reader catching up.
  auto rec = proc.waitForRecord("server", 1s);
  ASSERT_TRUE(rec) << proc.stderrText();
  // rfind at position 0 returning 0 is a prefix test on err.
  EXPECT_EQ(rec->value("err", "").rfind("load server cert: ", 0), 0u) << rec->dump();
}

TEST(ServerBlackbox, FurtherSignalsDuringShutdownChangeNothing) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  Ports ports;
  ServerProcess proc(ports.env(tdb.url()));
  ASSERT_TRUE(testsupport::waitServing(proc, ports));
  // Two SIGINTs and a SIGTERM arrive while the first is still being handled.
  proc.signal(SIGINT);
  proc.signal(SIGINT);
  proc.signal(SIGTERM);
  auto status = proc.waitExit(15s);
  ASSERT_TRUE(status);
  // Killed by a signal would read negative; a second signal must not end it.
  EXPECT_EQ(*status, 0) << proc.stderrText();
  // All it wrote is in once it has exited.
  EXPECT_FALSE(hasRecord(proc, "server"));
}

}  // namespace
}  // namespace quorvel
