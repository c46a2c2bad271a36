// Managed caches seen from outside: the catalog, orders in each tier with
// their rows, passwords and ports, quotas, TLS with the private authority
// (files checked with openssl itself), the authority's download, renewals,
// changes and compute resizes, against the real binary with two nodes
// registered by a fake agent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/async/async.h"
#include "internal/crypto/envelope.h"
#include "internal/proc/proc.h"
#include "tests/support/blackbox_stack.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testsupport::BlackboxStack;
using testsupport::errorOf;
using testsupport::HttpResult;
using testsupport::SqlWorker;
using Tenant = BlackboxStack::Tenant;

// Passed to the fake agent so its two nodes can register.
constexpr const char* kInstallToken = "install-token-for-cache-tests";
// Hosts in connection strings end in this domain, as in cache-x-acme.caches.test.
constexpr const char* kRouteDomain = "caches.test";
constexpr const char* kMasterKey = BlackboxStack::kMasterKey;

using testsupport::readFile;
using testsupport::writeFile;

// Returns only the permission bits, e.g. 0600, or -1 when stat fails, so a missing file never
// matches an expected mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// openssl run by the test; its output and errors together.
proc::Output openssl(std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = "openssl";
  spec.args = std::move(args);
  spec.errToOut = true;
  // The spec is a by-value coroutine parameter, so the coroutine frame owns it until the process
  // ends.
  auto task = [](proc::Spec spec) -> async::Task<proc::Output> {
    co_return co_await proc::run(ctx::Context::background(), std::move(spec), 1 << 20);
  };
  return async::runBlocking(task(std::move(spec)));
}

// The public key of a certificate or a private key, for pairing them.
std::string publicKeyOf(const std::string& path, bool cert) {
  // Both commands print the PEM public key, so equal outputs mean the certificate was issued for
  // that private key.
  proc::Output out = cert ? openssl({"x509", "-in", path, "-noout", "-pubkey"})
                          : openssl({"pkey", "-in", path, "-pubout"});
  // A failure is reported but the text is still returned, so the caller's comparison fails too
  // instead of the test stopping here.
  EXPECT_TRUE(out.status.success()) << out.output;
  return out.output;
}

// The server with its certificates directory, a tenant and two ready nodes
// of the default cluster.
struct Stack : BlackboxStack {
  explicit Stack(std::map<std::string, std::string> extra = {})
      : BlackboxStack([&extra](const std::string& scratch) { return options(scratch, extra); }) {
    // Points the default tenant at the first registered one, acme; if no tenant was made, it stays
    // default-built.
    if (!tenants.empty()) tenant = tenants[0];
  }
  static Options options(const std::string& scratch, const std::map<std::string, std::string>& extra) {
    // Certificates go under the stack's scratch directory, so each stack has its own authority.
    // Two agents give two nodes, which lets an ha order place primary and replica apart.
    Options o{.env = {{"ROUTE_DOMAIN", kRouteDomain}, {"QUORVEL_CERTS_DIR", scratch + "/certs"}},
              .tenants = {"acme"},
              .agents = {.count = 2, .hostPrefix = "cache-host", .installToken = kInstallToken, .ownSources = true}};
    // Extra entries are applied after the defaults, so they can also replace ROUTE_DOMAIN or the
    // certificates directory.
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  HttpResult create(const nlohmann::json& body, const Tenant* as = nullptr) {
    // A null tenant means the stack's default tenant.
    return api.call(as ? *as : tenant, "POST", "/v1/caches", body.dump());
  }
  // The answer of an order that must succeed.
  nlohmann::json created(const std::string& slug, const std::string& tier, bool tls = false, int sizeMB = 1024) {
    // Version 8 is the only one in the default catalog.
    nlohmann::json body = {{"slug", slug}, {"version", "8"}, {"size_mb", sizeMB}, {"tls", tls}};
    // An empty tier leaves the field out, so the server picks its default, which is ha per
    // HaPairWithAndWithoutMasterKey.
    if (!tier.empty()) body["tier"] = tier;
    HttpResult res = create(body);
    // This check is non-fatal: the body is still parsed and returned, so the caller's own checks
    // report too.
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json();
  }
  HttpResult patch(const std::string& id, const nlohmann::json& body) {
    return api.call(tenant, "PATCH", "/v1/caches/" + id, body.dump());
  }
  HttpResult resize(const std::string& id, const nlohmann::json& body) {
    return api.call(tenant, "POST", "/v1/caches/" + id + "/resize", body.dump());
  }
  long long events(const std::string& type) {
    // Counts only events of the default tenant.
    return count("SELECT count(*) FROM events WHERE type = $1 AND tenant_id = $2", {type, tenant.id});
  }
  // A running deployment of the cache's application on the node of its
  // volume, as the worker and the boot report leave it.
  std::string running(const std::string& cacheID) {
    // A ready volume plus a running deployment gives PATCH something to replace; the returned id
    // feeds replacementsOf.
    const std::string app = api.scalar("SELECT app_id FROM caches WHERE id = $1", {cacheID});
    const std::string volume = api.scalar("SELECT volume_id FROM caches WHERE id = $1", {cacheID});
    api.rows("UPDATE volumes SET status = 'ready' WHERE id = $1", {volume});
    SqlWorker::DeploymentRow row;
    row.status = "running";
    row.nodeID = api.scalar("SELECT node_id FROM volumes WHERE id = $1", {volume});
    row.vmIP = "10.240.0.9";
    row.volumeID = volume;
    return sql->insertDeployment(app, row);
  }
  std::string certsDir() const { return scratch() + "/certs"; }

  Tenant tenant;
};

TEST(CachesBlackbox, CatalogAndRefusedBodies) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  HttpResult versions = s.api.call(s.tenant, "GET", "/v1/caches/versions");
  EXPECT_EQ(versions.status, 200);
  // This is the exact body, including the trailing newline the server writes.
  EXPECT_EQ(versions.body, "{\"versions\":[\"8\"]}\n");

  const nlohmann::json good = {{"slug", "sessions"}, {"version", "8"}, {"size_mb", 1024}};
  // Copies good and sets one key, so each case differs from a valid body in one field only.
  auto with = [&](const char* key, const nlohmann::json& value) {
    nlohmann::json body = good;
    body[key] = value;
    return body;
  };
  // A wrong type (tls as a string) and an unknown key both fail as invalid JSON, while range and
  // format checks name their field; 255 and 102401 sit just outside 256..102400.
  const struct {
    nlohmann::json body;
    std::string error;
  } cases[] = {
      {with("tier", "x"), "tier must be standalone|ha|cluster"},
      {with("slug", "A"), "slug must be lowercase alphanumeric (dashes allowed)"},
      {with("slug", "-x"), "slug must be lowercase alphanumeric (dashes allowed)"},
      {with("version", "7"), "unsupported valkey version (catalog: 8)"},
      {with("size_mb", 255), "size_mb must be 256..102400"},
      {with("size_mb", 102401), "size_mb must be 256..102400"},
      {with("tls", "yes"), "invalid JSON body"},
      {with("colour", "red"), "invalid JSON body"},
      // "cache-" + the longest row slug + "-acme" must fit one 63-byte label.
      {with("slug", std::string(48, 'a')), "slug must be at most 47 characters"},
  };
  for (const auto& c : cases) {
    HttpResult res = s.create(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }
  // Worked: cache- (6) + slug + -repl (5) + -acme (5) must fit 63, which gives 47. A cluster's
  // longest row slug adds -c3-repl (8), giving 63 - 6 - 8 - 5 = 44, so 45 characters fail only
  // here.
  nlohmann::json cluster = with("tier", "cluster");
  cluster["slug"] = std::string(45, 'a');
  EXPECT_EQ(errorOf(s.create(cluster)), "slug must be at most 44 characters");
  // None of the refused orders created an application row.
  EXPECT_EQ(s.count("SELECT count(*) FROM apps WHERE is_cache"), 0);

  const std::string someID = "00000000-0000-0000-0000-0000000000aa";
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/v1/caches/versions"},         {"POST", "/v1/caches"},
      {"GET", "/v1/caches"},                  {"GET", "/v1/caches/" + someID},
      {"PATCH", "/v1/caches/" + someID},      {"POST", "/v1/caches/" + someID + "/resize"},
      {"GET", "/v1/caches/" + someID + "/ca"}};
  // Without credentials every cache route answers 401 before any id or body counts: someID exists
  // nowhere, and good is sent even to GET.
  for (const auto& [method, path] : routes) {
    HttpResult res = testsupport::httpRequest(method, s.api.publicURL() + path, {}, good.dump());
    EXPECT_EQ(res.status, 401) << method << " " << path;
    EXPECT_EQ(errorOf(res), "unauthorized") << method << " " << path;
  }
}

// An order without a tier makes an ha pair on two nodes sharing the
// primary's password; with a master key each row holds its own wrapping.
TEST(CachesBlackbox, HaPairWithAndWithoutMasterKey) {
  // Each round gets a fresh stack, so rows and events of the first round do not count in the
  // second.
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "master key" : "no master key");
    std::map<std::string, std::string> extra;
    if (sealed) extra["QUORVEL_MASTER_KEY"] = kMasterKey;
    Stack s(extra);
    ASSERT_TRUE(s.api.ok());
    const nlohmann::json x = s.created("x", "");
    std::smatch m;
    const std::string conn = x.value("connection_string", "");
    // The password is 48 hex digits, and the primary listens on 63920.
    ASSERT_TRUE(std::regex_match(conn, m, std::regex("redis://:([0-9a-f]{48})@cache-x-acme\\.caches\\.test:63920/0")))
        << conn;
    const std::string password = m[1];
    EXPECT_EQ(x["tier"], "ha");
    EXPECT_EQ(x["status"], "provisioning");
    EXPECT_EQ(x["eviction_policy"], "allkeys-lru");
    EXPECT_EQ(x["tls_enabled"], false);
    EXPECT_FALSE(x.contains("replica_of"));

    // Ordered by port, so row 0 is the primary (63920) and row 1 the replica (63921).
    auto rows = s.api.rows(
        "SELECT c.slug, c.port, COALESCE(c.replica_of::text, ''), c.tier, c.password, c.kek_id, v.node_id, "
        "a.env::text, a.slug, a.port, a.is_cache FROM caches c JOIN apps a ON a.id = c.app_id "
        "JOIN volumes v ON v.id = c.volume_id ORDER BY c.port");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "x");
    EXPECT_EQ(rows[0][1], "63920");
    EXPECT_EQ(rows[1][0], "x-repl");
    EXPECT_EQ(rows[1][1], "63921");
    // The replica points at the primary's id.
    EXPECT_EQ(rows[1][2], x["id"]);
    EXPECT_NE(rows[0][6], rows[1][6]) << "the replica's volume is on the other node";
    for (const auto& row : rows) {
      EXPECT_EQ(row[3], "ha");
      // Each row's application is cache-<row slug>, listens on 6379 inside and is marked is_cache
      // ('t' is how the row prints true).
      EXPECT_EQ(row[8], "cache-" + row[0]);
      EXPECT_EQ(row[9], "6379");
      EXPECT_EQ(row[10], "t");
      // Both applications carry the primary's plain password in env, sealed or not.
      EXPECT_EQ(nlohmann::json::parse(row[7]),
                (nlohmann::json{{"QUORVEL_CACHE_EVICTION", "allkeys-lru"}, {"QUORVEL_CACHE_REQUIREPASS", password}}));
      if (!sealed) {
        EXPECT_EQ(row[4], password);
        EXPECT_EQ(row[5], "");
        continue;
      }
      // Sealed rows hold quov1:<kek_id>:... in place of the password.
      EXPECT_EQ(row[4].rfind("quov1:" + row[5] + ":", 0), 0u) << row[4];
      // Unwraps each row's value with an envelope built from a 32-byte key of 'k's; the plain text
      // must be the password from the connection string.
      crypto::Result<crypto::EnvelopePtr> envelope = crypto::NewEnvEnvelope(std::string(32, 'k'), "");
      ASSERT_FALSE(envelope.err);
      crypto::Result<std::string> plain = envelope.value->UnwrapValue(ctx::Context::background(), row[4]);
      ASSERT_FALSE(plain.err);
      EXPECT_EQ(plain.value, password);
    }
    if (sealed) {
      // Each row is wrapped separately, so the same password gives two different ciphertexts.
      EXPECT_NE(rows[0][4], rows[1][4]) << "each row has its own ciphertext";
    }

    auto event = s.api.column("SELECT payload::text FROM events WHERE type = 'cache_created'");
    ASSERT_EQ(event.size(), 1u);
    // One event covers the whole order and names the replica; the replica gets no event of its
    // own.
    EXPECT_EQ(nlohmann::json::parse(event[0]),
              (nlohmann::json{{"cache_id", x["id"]}, {"slug", "x"}, {"version", "8"}, {"tier", "ha"},
                              {"replica_id", s.api.scalar("SELECT id FROM caches WHERE slug = 'x-repl'")}}));
    // Each row's volume is queued for creation, giving two pending tasks.
    EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type = 'create_volume' AND status = 'pending'"), 2);
    // The password must appear in no event payload.
    EXPECT_EQ(s.count("SELECT count(*) FROM events WHERE payload::text LIKE $1", {"%" + password + "%"}), 0);
  }
}

TEST(CachesBlackbox, ClusterOrdersQuotasAndTakenSlugs) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  // A cluster order answers with its first shard, x-c1, and the connection string points at that
  // shard's host.
  const nlohmann::json x = s.created("x", "cluster");
  EXPECT_EQ(x["slug"], "x-c1");
  const std::string conn = x["connection_string"];
  EXPECT_NE(conn.find("@cache-x-c1-acme.caches.test:63920/0"), std::string::npos) << conn;
  auto rows = s.api.rows(
      "SELECT c.slug, c.password, COALESCE(c.cluster_key, ''), COALESCE(c.replica_of::text, ''), "
      "a.env->>'QUORVEL_CACHE_CLUSTER', a.env->>'QUORVEL_CACHE_REQUIREPASS' "
      "FROM caches c JOIN apps a ON a.id = c.app_id ORDER BY c.port");
  // Three shards, each with a replica, make six rows.
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> slugs = {"x-c1", "x-c2", "x-c3", "x-c1-repl", "x-c2-repl", "x-c3-repl"};
  std::vector<std::string> inOrder;
  for (const auto& row : rows) {
    inOrder.push_back(row[0]);
    // Every row shares x-c1's password and one cluster key, and none uses replica_of; the cluster
    // flag in env marks them instead.
    EXPECT_EQ(row[1], rows[0][1]) << row[0] << " has x-c1's password";
    EXPECT_EQ(row[5], rows[0][1]) << row[0];
    EXPECT_FALSE(row[2].empty());
    EXPECT_EQ(row[2], rows[0][2]) << "one cluster key";
    EXPECT_EQ(row[3], "") << "no replica_of in a cluster";
    EXPECT_EQ(row[4], "1");
  }
  // Ports go shard by shard, each primary followed by its replica.
  EXPECT_EQ(inOrder, (std::vector<std::string>{"x-c1", "x-c1-repl", "x-c2", "x-c2-repl", "x-c3", "x-c3-repl"}));

  // A standalone order named like a row of an ha pair.
  s.created("p", "");
  // p-repl is already the replica row of the ha pair p, so the standalone order collides with it.
  HttpResult taken = s.create({{"slug", "p-repl"}, {"version", "8"}, {"size_mb", 512}, {"tier", "standalone"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(errorOf(taken), "cache slug already in use");
  // An ha order whose replica's name is taken: the order is taken back
  // whole, so the primary's name stays free.
  EXPECT_EQ(s.create({{"slug", "q-repl"}, {"version", "8"}, {"size_mb", 512}, {"tier", "standalone"}}).status, 201);
  // q's replica would be q-repl, which is taken; the 409 leaves no row named q.
  HttpResult half = s.create({{"slug", "q"}, {"version", "8"}, {"size_mb", 512}});
  EXPECT_EQ(half.status, 409);
  EXPECT_EQ(errorOf(half), "cache slug already in use");
  EXPECT_EQ(s.count("SELECT count(*) FROM caches WHERE slug = 'q'"), 0);

  // Row quota: the order counts as one row whatever its tier.
  Tenant limited = s.api.createTenant("lim", R"({"max_caches":3})");
  // Orders as tenant t instead of the default one.
  auto order = [&](const Tenant& t, const std::string& slug, const std::string& tier, int sizeMB) {
    return s.create({{"slug", slug}, {"version", "8"}, {"size_mb", sizeMB}, {"tier", tier}}, &t);
  };
  // Worked: a (ha) leaves 2 live rows. b is checked as 2 + 1 = 3 <= 3 and passes, adding six rows.
  // c is checked as 8 + 1 > 3 and is refused.
  EXPECT_EQ(order(limited, "a", "ha", 512).status, 201);
  EXPECT_EQ(order(limited, "b", "cluster", 512).status, 201) << "two live rows pass";
  HttpResult full = order(limited, "c", "standalone", 512);
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(errorOf(full), "cache quota exceeded (max_caches=3)");
  // Deleted rows drop out of the count, so 0 + 1 passes.
  s.api.rows("UPDATE caches SET status = 'deleted' WHERE tenant_id = $1", {limited.id});
  EXPECT_EQ(order(limited, "c", "standalone", 512).status, 201) << "deleted rows do not count";

  // Memory quota: 512 in use of 1024.
  Tenant small = s.api.createTenant("small", R"({"max_cache_memory_mib":1024})");
  EXPECT_EQ(order(small, "a", "standalone", 512).status, 201);
  // 512 + 513 = 1025 exceeds 1024, while 512 + 512 = 1024 passes, so an ha order's size is counted
  // once, not per row.
  HttpResult over = order(small, "b", "ha", 513);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(errorOf(over), "cache memory quota exceeded (max_cache_memory_mib=1024)");
  EXPECT_EQ(order(small, "b", "ha", 512).status, 201);
}

TEST(CachesBlackbox, TlsAuthorityCertificatesAndDownload) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const nlohmann::json x = s.created("x", "standalone", true);
  const std::string id = x["id"];
  const std::string host = "cache-x-acme.caches.test";
  EXPECT_EQ(x["connection_string"].get<std::string>().rfind("rediss://", 0), 0u);
  EXPECT_EQ(x["tls_enabled"], true);

  const std::string dir = s.certsDir();
  const std::string crt = dir + "/caches/" + id + ".crt";
  const std::string key = dir + "/caches/" + id + ".key";
  // The authority's key and each cache key are owner-only, the caches directory is owner-only, and
  // the certificate is world-readable.
  EXPECT_EQ(modeOf(dir + "/ca.key"), 0600);
  EXPECT_EQ(modeOf(dir + "/caches"), 0700);
  EXPECT_EQ(modeOf(key), 0600);
  EXPECT_EQ(modeOf(crt), 0644);
  EXPECT_EQ(openssl({"x509", "-in", dir + "/ca.crt", "-noout", "-subject"}).output,
            "subject=CN = Quorvel Internal CA\n");
  // The cache certificate names its host both as subject and as the only subjectAltName; a comma
  // would mean a second name.
  EXPECT_EQ(openssl({"x509", "-in", crt, "-noout", "-subject"}).output, "subject=CN = " + host + "\n");
  const std::string san = openssl({"x509", "-in", crt, "-noout", "-ext", "subjectAltName"}).output;
  EXPECT_NE(san.find("DNS:" + host + "\n"), std::string::npos) << san;
  EXPECT_EQ(san.find(","), std::string::npos) << "one name only: " << san;
  proc::Output verified = openssl({"verify", "-CAfile", dir + "/ca.crt", crt});
  EXPECT_TRUE(verified.status.success()) << verified.output;
  // The certificate was issued for the cache's own key.
  EXPECT_EQ(publicKeyOf(crt, true), publicKeyOf(key, false));
  // Issuing leaves only the .crt and .key; no request or extension file stays.
  for (const auto& entry : fs::directory_iterator(dir + "/caches")) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == id + ".crt" || name == id + ".key") << "left behind: " << name;
  }

  HttpResult ca = s.api.call(s.tenant, "GET", "/v1/caches/" + id + "/ca");
  EXPECT_EQ(ca.status, 200);
  // Served as a PEM download named quorvel-ca.crt.
  EXPECT_EQ(ca.header("content-type"), "application/x-pem-file");
  EXPECT_EQ(ca.header("content-disposition"), "attachment; filename=quorvel-ca.crt");
  std::string caText = readFile(dir + "/ca.crt");
  while (!caText.empty() && std::isspace(static_cast<unsigned char>(caText.back()))) caText.pop_back();
  EXPECT_EQ(ca.body, caText + "\n");

  const nlohmann::json plain = s.created("plain", "standalone");
  Tenant other = s.api.createTenant("other");
  const struct {
    const Tenant* who;
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {&s.tenant, plain["id"], 404, "TLS is not enabled for this cache"},
      {&other, id, 404, "cache not found"},
      {&s.tenant, "x", 400, "invalid cache id"},
  };
  for (const auto& c : cases) {
    HttpResult res = s.api.call(*c.who, "GET", "/v1/caches/" + c.id + "/ca");
    EXPECT_EQ(res.status, c.status) << c.id;
    EXPECT_EQ(errorOf(res), c.error) << c.id;
  }
  // With the cache's key file gone, the download fails with a generic 500.
  fs::remove(key);
  HttpResult noKey = s.api.call(s.tenant, "GET", "/v1/caches/" + id + "/ca");
  EXPECT_EQ(noKey.status, 500);
  EXPECT_EQ(errorOf(noKey), "internal error");
}

// Switching TLS off and on again renews a certificate that ends within 30
// days, keeps one that does not, and never breaks the pair in use.
TEST(CachesBlackbox, RenewalBySwitchingTlsOn) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.created("x", "standalone", true)["id"];
  const std::string dir = s.certsDir();
  const std::string crt = dir + "/caches/" + id + ".crt";
  const std::string key = dir + "/caches/" + id + ".key";

  // Re-signs the cache's own key with the authority for the given days.
  auto resign = [&](int days) {
    // The request file sits outside caches and is removed afterwards, so the later listing of
    // caches stays exact.
    const std::string csr = dir + "/test.csr";
    ASSERT_TRUE(openssl({"req", "-new", "-key", key, "-subj", "/CN=cache-x-acme.caches.test", "-out", csr})
                    .status.success());
    proc::Output out = openssl({"x509", "-req", "-in", csr, "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
                                "-CAcreateserial", "-days", std::to_string(days), "-out", crt});
    ASSERT_TRUE(out.status.success()) << out.output;
    fs::remove(csr);
  };
  // Switching off must succeed; the switch on, where renewal happens, is returned for the caller
  // to check.
  auto toggle = [&] {
    HttpResult off = s.patch(id, {{"tls", false}});
    EXPECT_EQ(off.status, 204) << off.body;
    return s.patch(id, {{"tls", true}});
  };

  // 31 days left is outside the 30-day window, so nothing is reissued.
  resign(31);
  std::string keyBefore = readFile(key), crtBefore = readFile(crt);
  EXPECT_EQ(toggle().status, 204);
  EXPECT_EQ(readFile(key), keyBefore) << "31 days left: kept";
  EXPECT_EQ(readFile(crt), crtBefore);

  // 29 days left is inside the window: key and certificate are both replaced and still pair up.
  resign(29);
  keyBefore = readFile(key);
  crtBefore = readFile(crt);
  EXPECT_EQ(toggle().status, 204);
  EXPECT_NE(readFile(key), keyBefore) << "29 days left: a new key";
  EXPECT_NE(readFile(crt), crtBefore);
  EXPECT_EQ(publicKeyOf(crt, true), publicKeyOf(key, false));
  EXPECT_TRUE(openssl({"verify", "-CAfile", dir + "/ca.crt", crt}).status.success());

  // An authority that cannot sign: the renewal fails and the old pair stays.
  resign(29);
  keyBefore = readFile(key);
  crtBefore = readFile(crt);
  writeFile(dir + "/ca.key", "not a key\n");
  HttpResult failed = toggle();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(errorOf(failed), "internal error");
  // The switch off went through and the switch on did not, so TLS stays off.
  EXPECT_EQ(s.api.scalar("SELECT tls_enabled FROM caches WHERE id = $1", {id}), "f");
  EXPECT_EQ(readFile(key), keyBefore);
  EXPECT_EQ(readFile(crt), crtBefore);
  EXPECT_EQ(publicKeyOf(crt, true), publicKeyOf(key, false));
  for (const auto& entry : fs::directory_iterator(dir + "/caches")) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == id + ".crt" || name == id + ".key") << "left behind: " << name;
  }
  // The switch off succeeded three times and the switch on twice; the failed switch on writes no
  // event.
  EXPECT_EQ(s.events("cache_tls_changed"), 5) << "three switches off, two on";
}

TEST(CachesBlackbox, PatchChecksEverythingBeforeItWrites) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.created("x", "standalone")["id"];
  const std::string deployment = s.running(id);

  // Each body fails one check. The last one has a valid tls and eviction policy, and its shrink
  // refusal must keep those from being written.
  const struct {
    nlohmann::json body;
    int status;
    std::string error;
  } refused[] = {
      {nlohmann::json::object(), 400, "version, eviction_policy, size_mb or tls required"},
      {{{"eviction_policy", "lru"}}, 400, "unsupported eviction policy"},
      {{{"version", "9"}}, 400, "unsupported valkey version (catalog: 8)"},
      {{{"size_mb", 512}}, 400, "shrink not supported: current size is 1024 MiB"},
      {{{"tls", true}, {"size_mb", 100}}, 400, "size_mb must be 256..102400"},
      {{{"tls", true}, {"eviction_policy", "allkeys-lfu"}, {"size_mb", 512}},
       400,
       "shrink not supported: current size is 1024 MiB"},
  };
  for (const auto& c : refused) {
    HttpResult res = s.patch(id, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }
  // tls_enabled::text prints false, so the unchanged row reads falseallkeys-lru.
  EXPECT_EQ(s.api.scalar("SELECT tls_enabled::text || eviction_policy FROM caches WHERE id = $1", {id}),
            "falseallkeys-lru");
  // The authority is created only after every check has passed.
  EXPECT_FALSE(fs::exists(s.certsDir() + "/ca.crt")) << "no certificate for a refused request";
  // An unknown id answers 404 even though size_mb 100 is out of range, so the row is looked up
  // before the range check; with an existing cache the same size gave 400 above.
  HttpResult unknown = s.api.call(s.tenant, "PATCH", "/v1/caches/00000000-0000-0000-0000-0000000000aa",
                                  R"({"size_mb":100})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "cache not found");

  HttpResult policy = s.patch(id, {{"eviction_policy", "allkeys-lfu"}});
  EXPECT_EQ(policy.status, 204);
  // The 204 still carries the JSON content type, with an empty body.
  EXPECT_EQ(policy.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(policy.body, "");
  // The policy reaches both the row and the app's env, and the password key stays in env.
  EXPECT_EQ(s.api.scalar("SELECT a.env->>'QUORVEL_CACHE_EVICTION' || ' ' || c.eviction_policy || ' ' || "
                         "(a.env ? 'QUORVEL_CACHE_REQUIREPASS')::text FROM caches c JOIN apps a ON a.id = c.app_id "
                         "WHERE c.id = $1",
                         {id}),
            "allkeys-lfu allkeys-lfu true");
  // The running deployment gets one replacement that picks up the change.
  EXPECT_EQ(s.replacementsOf(deployment), 1);
  EXPECT_EQ(s.events("cache_eviction_changed"), 1);

  // Storage: equal is a no-op, growth queues the task.
  EXPECT_EQ(s.patch(id, {{"size_mb", 1024}}).status, 204);
  EXPECT_EQ(s.events("cache_resized"), 0);
  EXPECT_EQ(s.patch(id, {{"size_mb", 2048}}).status, 204);
  // Growth updates the cache and its volume, queues one resize_volume task with the new size and
  // writes one event.
  EXPECT_EQ(s.api.scalar("SELECT c.size_mb || ' ' || v.size_mb FROM caches c JOIN volumes v ON v.id = c.volume_id "
                         "WHERE c.id = $1",
                         {id}),
            "2048 2048");
  auto task = s.api.column("SELECT payload::text FROM tasks WHERE type = 'resize_volume'");
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(task[0])["size_mb"], 2048);
  EXPECT_EQ(s.events("cache_resized"), 1);

  // A row without a volume, and a deleted one.
  const std::string bare = s.created("bare", "standalone")["id"];
  // Drops the volume, so the size change has nothing to resize.
  s.api.rows("UPDATE caches SET volume_id = NULL WHERE id = $1", {bare});
  HttpResult noVolume = s.patch(bare, {{"size_mb", 2048}});
  EXPECT_EQ(noVolume.status, 409);
  EXPECT_EQ(errorOf(noVolume), "cache has no volume yet");
  s.api.rows("UPDATE caches SET status = 'deleted' WHERE id = $1", {bare});
  // A deleted cache is refused even for an equal size, which on a live cache is a no-op.
  HttpResult deleted = s.patch(bare, {{"size_mb", 1024}});
  EXPECT_EQ(deleted.status, 409);
  EXPECT_EQ(errorOf(deleted), "cache is deleted");
}

// A step failing in the middle of a change leaves none of the change behind
// its 500, and a change that went through is taken up by one replacement
// that carries all of it. Each case fails one step of a version, eviction
// policy and size change; the same change then goes through.
TEST(CachesBlackbox, PatchFailingMidwayChangesNothing) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.created("x", "standalone")["id"];
  const std::string deployment = s.running(id);
  // Version 8 is the current one; the change still carries all three fields.
  const nlohmann::json change = {{"version", "8"}, {"eviction_policy", "allkeys-lfu"}, {"size_mb", 2048}};
  auto stored = [&] {
    // Joins the deployment row in, giving cache policy, env policy, cache size, volume size and
    // the old deployment's status in one string.
    return s.api.scalar(
        "SELECT c.eviction_policy || ' ' || (a.env->>'QUORVEL_CACHE_EVICTION') || ' ' || c.size_mb || ' ' || "
        "v.size_mb || ' ' || o.status FROM caches c JOIN apps a ON a.id = c.app_id "
        "JOIN volumes v ON v.id = c.volume_id, deployments o WHERE c.id = $1 AND o.id = $2",
        {id, deployment});
  };
  const std::string initial = "allkeys-lru allkeys-lru 1024 1024 running";
  ASSERT_EQ(stored(), initial);

  const struct {
    std::string step;
    SqlWorker::Fault fault;
  } cases[] = {
      {"the application's row", {.table = "apps", .event = "UPDATE"}},
      {"the volume's size", {.table = "volumes", .event = "UPDATE"}},
      {"the resize task", {.table = "tasks", .event = "INSERT", .when = "NEW.type = 'resize_volume'"}},
      {"the replacement", {.table = "deployments", .event = "INSERT"}},
  };
  // Each fault fails the write to one table. The fault is cleared right after the request, so the
  // next case and the final patch start clean.
  for (const auto& c : cases) {
    s.sql->injectFault(c.fault);
    HttpResult res = s.patch(id, change);
    s.sql->clearFaults();
    EXPECT_EQ(res.status, 500) << c.step;
    EXPECT_EQ(errorOf(res), "internal error") << c.step;
    EXPECT_EQ(stored(), initial) << c.step;
    EXPECT_EQ(s.replacementsOf(deployment), 0) << c.step;
    EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type = 'resize_volume'"), 0) << c.step;
    EXPECT_EQ(s.events("cache_version_bump") + s.events("cache_eviction_changed") + s.events("cache_resized"), 0)
        << c.step;
  }

  // Without faults the same change goes through: new values everywhere, the old deployment
  // stopping, and one replacement.
  EXPECT_EQ(s.patch(id, change).status, 204);
  EXPECT_EQ(stored(), "allkeys-lfu allkeys-lfu 2048 2048 stopping");
  EXPECT_EQ(s.replacementsOf(deployment), 1);
  // The replacement's image equals the app's image after the change.
  EXPECT_EQ(s.api.scalar("SELECT COUNT(*) FROM deployments WHERE replacement_of = $1 AND "
                         "image = (SELECT a.image FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.id = $2)",
                         {deployment, id}),
            "1")
      << "the replacement boots the application as the change left it";
  EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type = 'resize_volume'"), 1);
}

TEST(CachesBlackbox, MajorVersionsGoThroughBackupAndRestore) {
  // A catalog with a minor step 8.1 and a major step 9.
  Stack s(std::map<std::string, std::string>{
      {"QUORVEL_CACHE_VERSIONS", R"({"8":"valkey:8.0","8.1":"valkey:8.1","9":"valkey:9"})"}});
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.created("x", "standalone")["id"];
  const std::string deployment = s.running(id);
  // Going from 8 to 9 is refused; 8 to 8.1 updates the row and app image and replaces the
  // deployment once.
  HttpResult major = s.patch(id, {{"version", "9"}});
  EXPECT_EQ(major.status, 409);
  EXPECT_EQ(errorOf(major), "major version upgrades must go through backup/restore");
  EXPECT_EQ(s.patch(id, {{"version", "8.1"}}).status, 204);
  EXPECT_EQ(s.api.scalar("SELECT c.version || ' ' || c.image || ' ' || a.image FROM caches c "
                         "JOIN apps a ON a.id = c.app_id WHERE c.id = $1",
                         {id}),
            "8.1 valkey:8.1 valkey:8.1");
  EXPECT_EQ(s.replacementsOf(deployment), 1);
  EXPECT_EQ(s.events("cache_version_bump"), 1);
}

TEST(CachesBlackbox, ComputeResizeAndViews) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string first = s.created("first", "standalone")["id"];
  const std::string second = s.created("second", "standalone")["id"];
  const std::string node = s.api.scalar(
      "SELECT v.node_id FROM caches c JOIN volumes v ON v.id = c.volume_id WHERE c.id = $1", {first});

  // A node with one CPU in total cannot take the sizing.
  s.api.rows("UPDATE nodes SET capacity = '{\"cpu_total\":1}' WHERE id = $1", {node});
  HttpResult tight = s.resize(first, {{"memory_mib", 1024}});
  EXPECT_EQ(tight.status, 409);
  EXPECT_EQ(errorOf(tight), "requested sizing does not fit the volume's node capacity");
  // An empty capacity object lets the same request through.
  s.api.rows("UPDATE nodes SET capacity = '{}' WHERE id = $1", {node});
  HttpResult ok = s.resize(first, {{"memory_mib", 1024}});
  EXPECT_EQ(ok.status, 200);
  // The answer adds vcpus 2, which the request did not name.
  EXPECT_EQ(ok.json(), (nlohmann::json{{"status", "pending"}, {"memory_mib", 1024}, {"vcpus", 2}}));
  // The same sizing again is a no-op: 204, and still one event.
  EXPECT_EQ(s.resize(first, {{"memory_mib", 1024}, {"vcpus", 2}}).status, 204);
  EXPECT_EQ(s.events("cache_resized_compute"), 1);
  s.api.rows("UPDATE caches SET status = 'deleted' WHERE id = $1", {first});
  // A deleted cache refuses a resize.
  HttpResult deleted = s.resize(first, {{"vcpus", 4}});
  EXPECT_EQ(deleted.status, 409);
  EXPECT_EQ(errorOf(deleted), "cache is deleted");

  HttpResult list = s.api.call(s.tenant, "GET", "/v1/caches");
  ASSERT_EQ(list.status, 200);
  nlohmann::json rows = list.json();
  // Both rows come back, newest first, including the deleted one with its new memory.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], second) << "newest first";
  EXPECT_EQ(rows[1]["id"], first) << "deleted rows included";
  EXPECT_EQ(rows[1]["memory_mib"], 1024);
  // Lists and single views never carry the connection string.
  for (const auto& row : rows) EXPECT_FALSE(row.contains("connection_string"));

  Tenant other = s.api.createTenant("other");
  // Another tenant sees an empty list and gets 404 for a foreign id.
  EXPECT_EQ(s.api.call(other, "GET", "/v1/caches").body, "[]\n");
  HttpResult foreign = s.api.call(other, "GET", "/v1/caches/" + second);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(errorOf(foreign), "cache not found");
  HttpResult own = s.api.call(s.tenant, "GET", "/v1/caches/" + second);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.json()["slug"], "second");
  EXPECT_FALSE(own.json().contains("connection_string"));
}

}  // namespace
}  // namespace quorvel
