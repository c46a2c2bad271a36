/*
 * Tests the secrets-pool HTTP client: how it builds paths, what request each operation puts on the
 * wire, how it reads answers, error statuses and size caps, transit key behaviour, health and
 * leader lookup, calls that get no answer, and raft snapshot transfer through file descriptors.
 * Most cases run the client against FakeBao, which records every request and can be told to fail a
 * given method and path. The answer-reading and cap tests use a bare FakeHttpServer whose single
 * answer is swapped before each call. Each client call is an async task driven by run(), and
 * failures come back as Error values checked by kind, status code and exact text.
 */
#include "internal/bao/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/httpclient/client.h"
#include "tests/support/fake_bao.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/scratch_file.h"

namespace quorvel::bao {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;
using testsupport::FakeBao;
using testsupport::ScratchFile;

// Blocks until the client's task finishes, so each case reads as a plain call.
template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

// Rebuilds, byte by byte, what the fake sends for a generated snapshot of this size, so large
// transfers can be compared exactly without a stored fixture.
std::string generated(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = FakeBao::snapshotByte(i);
  return out;
}

// The port of a server that has gone: nothing listens there.
int closedPort() {
  // The server is destroyed when the function returns, which leaves its port with no listener for
  // the unreachable cases.
  FakeHttpServer gone([](const ReceivedRequest&) { return FakeAnswer{}; });
  return gone.port();
}

// kvPath puts the engine word after the first segment, and a path with no slash comes back
// unchanged. transitKeyName strips only a full "transit/keys/" prefix. apiURL adds /v1 and keeps
// the slashes of the first segment, but percent-encodes later segments, so space, ? and ; become
// %20, %3F and %3B.
TEST(BaoPaths, URLsAndEnginePaths) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {kvPath("secret/acme/db-pass", "data"), "secret/data/acme/db-pass"},
      {kvPath("secret/acme/db-pass", "metadata"), "secret/metadata/acme/db-pass"},
      {kvPath("secret", "data"), "secret"},
      {transitKeyName("transit/keys/acme-k1"), "acme-k1"},
      {transitKeyName("keys/acme-k1"), "keys/acme-k1"},
      {apiURL("http://10.0.0.1:64020", {"secret/data/acme/db-pass"}),
       "http://10.0.0.1:64020/v1/secret/data/acme/db-pass"},
      {apiURL("http://h:1", {"transit/encrypt", "a b?c;d"}), "http://h:1/v1/transit/encrypt/a%20b%3Fc%3Bd"},
      {apiURL("http://h:1", {"sys", "health"}), "http://h:1/v1/sys/health"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// What each operation puts on the wire: method, path, JSON body, and the
// pool token on every call.
TEST(BaoClient, EachOperationSendsItsRequest) {
  FakeBao bao;
  // The client takes a base URL and a token; the tests further down pass a third argument, a
  // time-out.
  const Client client(bao.base(), bao.token());
  const std::string secret = "secret/acme/db-pass";
  const std::string key = "transit/keys/acme-k1";
  // The snapshot file starts empty and receives the download, while the restore file holds the
  // four bytes "snap" to upload.
  ScratchFile snapshot, restore("snap");
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string method;
    std::string target;
    std::string body;  // "" for none, which also means no Content-Type
  };
  // KVRead with version 0 or below asks for the latest, with no version query. TransitCreateKey
  // sends aes256-gcm96 for "aes256-gcm" and for an unknown type such as "rsa", and passes only
  // ed25519 through. Encrypt sends the plaintext base64-encoded, while decrypt sends the
  // ciphertext as given.
  const std::vector<Case> cases = {
      {"KVWrite", [&] { run(client.KVWrite(nullptr, secret, "s3cret")); }, "POST", "/v1/secret/data/acme/db-pass",
       R"({"data":{"value":"s3cret"}})"},
      {"KVRead latest", [&] { run(client.KVRead(nullptr, secret, 0)); }, "GET", "/v1/secret/data/acme/db-pass", ""},
      {"KVRead below 0", [&] { run(client.KVRead(nullptr, secret, -2)); }, "GET", "/v1/secret/data/acme/db-pass", ""},
      {"KVRead version 3", [&] { run(client.KVRead(nullptr, secret, 3)); }, "GET",
       "/v1/secret/data/acme/db-pass?version=3", ""},
      {"KVDeleteLatest", [&] { run(client.KVDeleteLatest(nullptr, secret)); }, "DELETE",
       "/v1/secret/metadata/acme/db-pass", ""},
      {"TransitCreateKey aes", [&] { run(client.TransitCreateKey(nullptr, key, "aes256-gcm")); }, "POST",
       "/v1/transit/keys/acme-k1", R"({"type":"aes256-gcm96"})"},
      {"TransitCreateKey other", [&] { run(client.TransitCreateKey(nullptr, key, "rsa")); }, "POST",
       "/v1/transit/keys/acme-k1", R"({"type":"aes256-gcm96"})"},
      {"TransitCreateKey ed25519", [&] { run(client.TransitCreateKey(nullptr, key, "ed25519")); }, "POST",
       "/v1/transit/keys/acme-k1", R"({"type":"ed25519"})"},
      {"TransitEncrypt", [&] { run(client.TransitEncrypt(nullptr, key, "hello")); }, "POST",
       "/v1/transit/encrypt/acme-k1", R"({"plaintext":"aGVsbG8="})"},
      {"TransitDecrypt", [&] { run(client.TransitDecrypt(nullptr, key, "vault:v1:abc")); }, "POST",
       "/v1/transit/decrypt/acme-k1", R"({"ciphertext":"vault:v1:abc"})"},
      {"TransitDeleteKey", [&] { run(client.TransitDeleteKey(nullptr, key)); }, "DELETE", "/v1/transit/keys/acme-k1",
       ""},
      {"Health", [&] { run(client.Health(nullptr)); }, "GET", "/v1/sys/health?standby=ok&perfstandby=ok", ""},
      {"RaftSnapshot", [&] { run(client.RaftSnapshot(nullptr, snapshot.fd())); }, "GET",
       "/v1/sys/storage/raft/snapshot", ""},
  };
  for (const Case& tc : cases) {
    // Only the first request after the recorded count is checked, because one operation may send
    // more than one; Health also asks for the leader.
    const std::size_t before = bao.requests().size();
    tc.call();
    auto got = bao.requests();
    ASSERT_GT(got.size(), before) << tc.name;
    const ReceivedRequest& r = got[before];
    EXPECT_EQ(r.method, tc.method) << tc.name;
    EXPECT_EQ(r.target, tc.target) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    // A JSON Content-Type is present exactly when a body is sent.
    EXPECT_EQ(r.header("Content-Type"), tc.body.empty() ? "" : "application/json") << tc.name;
    EXPECT_EQ(r.header("X-Vault-Token"), bao.token()) << tc.name;
  }

  // The restore is raw bytes: no type, whatever the bytes are.
  ASSERT_FALSE(run(client.RaftRestore(nullptr, restore.fd())));
  auto restores = bao.restores();
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].body, "snap");
  EXPECT_FALSE(restores[0].hasHeader("Content-Type"));
  EXPECT_EQ(restores[0].header("X-Vault-Token"), bao.token());

  // Without a token the header is left out, and the pool refuses.
  const Client anonymous(bao.base(), "");
  Error err = run(anonymous.KVWrite(nullptr, secret, "v"));
  EXPECT_FALSE(bao.requests().back().hasHeader("X-Vault-Token"));
  EXPECT_EQ(err.kind(), Error::Kind::kStatus);
  EXPECT_EQ(err.statusCode(), 403);
  // The text is "bao", the method, the full URL, the status and then the answer body.
  EXPECT_EQ(err.text(), "bao POST " + bao.base() + R"(/v1/secret/data/acme/db-pass: status 403: {"errors":["permission denied"]})");
}

TEST(BaoClient, SecretVersions) {
  FakeBao bao;
  const Client client(bao.base(), bao.token());
  const std::string path = "secret/acme/db-pass";
  // Three writes create versions 1, 2 and 3 of the same path, and the fake holds the last value.
  for (const char* value : {"one", "two", "three"}) ASSERT_FALSE(run(client.KVWrite(nullptr, path, value)));
  EXPECT_EQ(bao.secret("acme/db-pass"), "three");

  struct Case {
    std::int64_t asked;
    std::string value;
    std::int64_t version;
  };
  // Asking for 0 or -1 gives the latest version, 3. Asking for 2 or 1 gives that exact version,
  // and every read carries a creation time.
  for (const Case& tc : {Case{0, "three", 3}, Case{-1, "three", 3}, Case{2, "two", 2}, Case{1, "one", 1}}) {
    Result<KVSecret> got = run(client.KVRead(nullptr, path, tc.asked));
    ASSERT_FALSE(got.err) << tc.asked << ": " << got.err.text();
    EXPECT_EQ(got.value.value, tc.value) << tc.asked;
    EXPECT_EQ(got.value.version, tc.version) << tc.asked;
    EXPECT_TRUE(got.value.created.has_value()) << tc.asked;
  }

  // After the delete through the metadata path the fake reports version 0, and a later read fails
  // with 404. The text quotes the body with its empty errors list.
  ASSERT_FALSE(run(client.KVDeleteLatest(nullptr, path)));
  EXPECT_EQ(bao.secretVersion("acme/db-pass"), 0);
  Result<KVSecret> gone = run(client.KVRead(nullptr, path, 0));
  EXPECT_EQ(gone.err.kind(), Error::Kind::kStatus);
  EXPECT_EQ(gone.err.statusCode(), 404);
  EXPECT_EQ(gone.err.text(), "bao GET " + bao.base() + R"(/v1/secret/data/acme/db-pass: status 404: {"errors":[]})");
}

// How answers the pool might give are read: missing keys are empty, times
// that do not parse are absent, and answers that cannot be what was asked
// for are errors of their own.
TEST(BaoClient, ReadsAnswers) {
  FakeAnswer answer;
  FakeHttpServer pool([&](const ReceivedRequest&) { return answer; });
  const Client client(pool.base(), "t");
  // 400 bytes, longer than the 300 of an answer body that an error text keeps.
  const std::string longBody(400, 'z');
  const std::string kvURL = pool.base() + "/v1/secret/data/acme/db-pass";
  const std::string encryptURL = pool.base() + "/v1/transit/encrypt/acme-k1";

  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string op;  // "read", "encrypt", "decrypt"
    std::string value;
    std::int64_t version;
    std::optional<std::chrono::system_clock::time_point> created;
    Error::Kind kind;
    std::string err;  // "*": any text
  };
  // The answer's 03:04:05.5 at +01:00 is 02:04:05.5 UTC, and "at" holds that instant.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 2h + 4min + 5s + 500ms;
  // A created_time that does not parse becomes nullopt while the version is still read. An empty
  // 200 answer is no error and gives empty values. An error body is cut to 300 bytes, and a body
  // of exactly 300 bytes is kept whole.
  const std::vector<Case> cases = {
      {"no value", FakeAnswer::of(200, R"({"data":{"data":{},"metadata":{"version":4,"created_time":"yesterday"}}})"),
       "read", "", 4, std::nullopt, Error::Kind::kNone, ""},
      {"offset time",
       FakeAnswer::of(200,
                      R"({"data":{"data":{"value":"v","other":1},"metadata":{"version":1,"created_time":"2026-01-02T03:04:05.5+01:00"}}})"),
       "read", "v", 1, at, Error::Kind::kNone, ""},
      {"empty answer", FakeAnswer::of(200, ""), "read", "", 0, std::nullopt, Error::Kind::kNone, ""},
      {"not JSON", FakeAnswer::of(200, "<html>"), "read", "", 0, std::nullopt, Error::Kind::kAnswer, "*"},
      // The text does not quote an answer that may hold the secret.
      {"value not a text", FakeAnswer::of(200, R"({"data":{"data":{"value":["s3cret"]}}})"), "read", "", 0,
       std::nullopt, Error::Kind::kAnswer, "bao: answer of an unexpected shape"},
      {"long error", FakeAnswer::of(500, longBody), "read", "", 0, std::nullopt, Error::Kind::kStatus,
       "bao GET " + kvURL + ": status 500: " + longBody.substr(0, 300)},
      {"error at the cut", FakeAnswer::of(502, longBody.substr(0, 300)), "encrypt", "", 0, std::nullopt,
       Error::Kind::kStatus, "bao POST " + encryptURL + ": status 502: " + longBody.substr(0, 300)},
      {"no ciphertext", FakeAnswer::of(200, R"({"data":{}})"), "encrypt", "", 0, std::nullopt, Error::Kind::kAnswer,
       "bao: empty ciphertext from transit/keys/acme-k1"},
      {"ciphertext", FakeAnswer::of(200, R"({"data":{"ciphertext":"vault:v1:x"}})"), "encrypt", "vault:v1:x", 0,
       std::nullopt, Error::Kind::kNone, ""},
      {"bad plaintext", FakeAnswer::of(200, R"({"data":{"plaintext":"**"}})"), "decrypt", "", 0, std::nullopt,
       Error::Kind::kAnswer, "bao: bad plaintext payload: illegal base64 data at input byte 0"},
      {"plaintext", FakeAnswer::of(200, R"({"data":{"plaintext":"aGVsbG8="}})"), "decrypt", "hello", 0, std::nullopt,
       Error::Kind::kNone, ""},
  };
  // The server's lambda captures the answer by reference, so assigning it here changes what the
  // next call receives.
  for (const Case& tc : cases) {
    answer = tc.answer;
    std::string value;
    std::int64_t version = 0;
    std::optional<std::chrono::system_clock::time_point> created;
    Error err;
    if (tc.op == "read") {
      auto got = run(client.KVRead(nullptr, "secret/acme/db-pass", 0));
      value = got.value.value;
      version = got.value.version;
      created = got.value.created;
      err = got.err;
    } else if (tc.op == "encrypt") {
      auto got = run(client.TransitEncrypt(nullptr, "transit/keys/acme-k1", "p"));
      value = got.value;
      err = got.err;
    } else {
      auto got = run(client.TransitDecrypt(nullptr, "transit/keys/acme-k1", "c"));
      value = got.value;
      err = got.err;
    }
    EXPECT_EQ(err.kind(), tc.kind) << tc.name << ": " << err.text();
    // "*" requires only that some text is present, for parse failures whose exact wording the test
    // does not fix.
    if (tc.err == "*") {
      EXPECT_FALSE(err.text().empty()) << tc.name;
    } else {
      EXPECT_EQ(err.text(), tc.err) << tc.name;
    }
    // Values are compared only on success, because a failed call leaves them unspecified here.
    if (tc.kind != Error::Kind::kNone) continue;
    EXPECT_EQ(value, tc.value) << tc.name;
    EXPECT_EQ(version, tc.version) << tc.name;
    EXPECT_EQ(created, tc.created) << tc.name;
  }
}

// Answers are read up to their cap and no further: an answer one byte
// past it is cut, so it no longer decodes.
TEST(BaoClient, AnswersAreReadUpToTheirCap) {
  FakeAnswer answer;
  FakeHttpServer pool([&](const ReceivedRequest&) { return answer; });
  const Client client(pool.base(), "t");
  // JSON text of exactly size bytes: head, a string of x, tail.
  auto sized = [](const std::string& head, const std::string& tail, std::size_t size) {
    // Pads with x so the whole text is exactly size bytes. For the secret, the value's length is
    // therefore size minus the head and the tail.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string secretHead = R"({"data":{"data":{"value":")", secretTail = R"("}}})";
  const std::string healthHead = R"({"initialized":true,"sealed":false,"leader_address":"http://l","pad":")",
                    healthTail = R"("})";
  struct Case {
    std::string name;
    std::string body;
    bool health;
    bool readable;
  };
  // A secret answer one byte past kMaxAnswer is a read error. A health answer past
  // kMaxStatusAnswer is not an error but is reported as unavailable.
  const std::vector<Case> cases = {
      {"secret at the cap", sized(secretHead, secretTail, kMaxAnswer), false, true},
      {"secret past the cap", sized(secretHead, secretTail, kMaxAnswer + 1), false, false},
      {"health at the cap", sized(healthHead, healthTail, kMaxStatusAnswer), true, true},
      {"health past the cap", sized(healthHead, healthTail, kMaxStatusAnswer + 1), true, false},
  };
  for (const Case& tc : cases) {
    answer = FakeAnswer::of(200, tc.body);
    if (tc.health) {
      Result<PoolHealth> got = run(client.Health(nullptr));
      ASSERT_FALSE(got.err) << tc.name;
      EXPECT_EQ(got.value.unavailable, !tc.readable) << tc.name;
      continue;
    }
    Result<KVSecret> got = run(client.KVRead(nullptr, "secret/acme/db-pass", 0));
    EXPECT_EQ(bool(got.err), !tc.readable) << tc.name << ": " << got.err.text();
    if (tc.readable) {
      // At the cap, the value arrives whole: kMaxAnswer minus the JSON framing around it.
      EXPECT_EQ(got.value.value.size(), kMaxAnswer - secretHead.size() - secretTail.size()) << tc.name;
    }
  }
}

TEST(BaoClient, TransitKeysAreBoundToTheirName) {
  FakeBao bao;
  const Client client(bao.base(), bao.token());
  const std::string k1 = "transit/keys/acme-k1", k2 = "transit/keys/acme-k2", ed = "transit/keys/acme-sign";
  ASSERT_FALSE(run(client.TransitCreateKey(nullptr, k1, "aes256-gcm")));
  ASSERT_FALSE(run(client.TransitCreateKey(nullptr, k2, "aes256-gcm")));
  ASSERT_FALSE(run(client.TransitCreateKey(nullptr, ed, "ed25519")));
  // The fake records the type each key was created with, which confirms the aes256-gcm mapping on
  // a real round trip.
  EXPECT_EQ(bao.keyType("acme-k1"), "aes256-gcm96");
  EXPECT_EQ(bao.keyType("acme-sign"), "ed25519");

  // 17 bytes with an embedded zero, so the round trip must keep binary data and its full length.
  const std::string plain("bytes\0with a zero", 17);
  Result<std::string> sealed = run(client.TransitEncrypt(nullptr, k1, plain));
  ASSERT_FALSE(sealed.err) << sealed.err.text();
  Result<std::string> opened = run(client.TransitDecrypt(nullptr, k1, sealed.value));
  ASSERT_FALSE(opened.err) << opened.err.text();
  EXPECT_EQ(opened.value, plain);

  std::string tampered = sealed.value;
  // Choosing B when the middle character is A, and A otherwise, guarantees the ciphertext really
  // changes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, path, ciphertext;
  };
  // A tampered ciphertext, a valid one under another key and a plain string are each refused with
  // status 400 and an empty value.
  for (const Case& tc : {Case{"tampered", k1, tampered}, Case{"another key", k2, sealed.value},
                         Case{"not a ciphertext", k1, "hello"}}) {
    Result<std::string> got = run(client.TransitDecrypt(nullptr, tc.path, tc.ciphertext));
    EXPECT_EQ(got.err.kind(), Error::Kind::kStatus) << tc.name;
    EXPECT_EQ(got.err.statusCode(), 400) << tc.name;
    EXPECT_TRUE(got.value.empty()) << tc.name;
  }

  // An ed25519 key cannot encrypt, so the pool answers 400.
  EXPECT_EQ(run(client.TransitEncrypt(nullptr, ed, "x")).err.statusCode(), 400);
  ASSERT_FALSE(run(client.TransitDeleteKey(nullptr, k1)));
  EXPECT_FALSE(bao.hasKey("acme-k1"));
  // Once its key is deleted, an earlier ciphertext no longer decrypts.
  EXPECT_EQ(run(client.TransitDecrypt(nullptr, k1, sealed.value)).err.statusCode(), 400);
}

TEST(BaoClient, Health) {
  FakeBao bao;
  const Client client(bao.base(), bao.token());
  struct Case {
    std::string name;
    std::function<void()> setUp;
    bool unavailable;
    std::string leader;
    std::string version;
    std::size_t leaderCalls;
  };
  const std::string elsewhere = "http://10.0.0.7:8200";
  // When the health answer names a leader, no leader call is made. Otherwise one GET of
  // /v1/sys/leader fills the address, and a failed, dropped or unreadable leader answer only
  // leaves it empty. Sealed, uninitialised or unreadable health is reported as unavailable rather
  // than as an error, and unreadable health also leaves the version empty.
  const std::vector<Case> cases = {
      {"healthy asks the leader", [] {}, false, bao.base(), "2.1.0", 1},
      {"leader in the health answer", [&] { bao.setLeader(elsewhere, "http://unused"); }, false, elsewhere, "2.1.0",
       0},
      {"sealed", [&] { bao.setHealth(FakeBao::Health::kSealed); }, true, bao.base(), "2.1.0", 1},
      {"not initialised", [&] { bao.setHealth(FakeBao::Health::kUninitialised); }, true, bao.base(), "2.1.0", 1},
      {"not JSON", [&] { bao.setHealth(FakeBao::Health::kNotJSON); }, true, bao.base(), "", 1},
      {"leader fails", [&] { bao.fail("GET", "/v1/sys/leader", FakeBao::Fault::answer(500, "{}")); }, false, "",
       "2.1.0", 1},
      {"leader drops", [&] { bao.fail("GET", "/v1/sys/leader", FakeBao::Fault::dropped()); }, false, "", "2.1.0", 1},
      {"leader not JSON", [&] { bao.fail("GET", "/v1/sys/leader", FakeBao::Fault::answer(200, "<html>")); }, false,
       "", "2.1.0", 1},
  };
  // Each case starts from healthy health with no leader in it, the leader known only through the
  // leader endpoint, and no faults, so an earlier case's setUp does not carry over.
  for (const Case& tc : cases) {
    bao.setHealth(FakeBao::Health::kHealthy);
    bao.setLeader("", bao.base());
    bao.clearFaults();
    tc.setUp();
    // Leader calls are counted as a difference, because the fake keeps the requests of every
    // earlier case.
    const std::size_t leaderCalls = bao.requestsTo("GET", "/v1/sys/leader").size();
    Result<PoolHealth> got = run(client.Health(nullptr));
    ASSERT_FALSE(got.err) << tc.name << ": " << got.err.text();
    EXPECT_EQ(got.value.unavailable, tc.unavailable) << tc.name;
    EXPECT_EQ(got.value.leaderAddress, tc.leader) << tc.name;
    EXPECT_EQ(got.value.version, tc.version) << tc.name;
    EXPECT_EQ(bao.requestsTo("GET", "/v1/sys/leader").size() - leaderCalls, tc.leaderCalls) << tc.name;
  }

  // Only an unreachable pool makes Health itself fail. It fails with kNoAnswer, and the text
  // starts with the health prefix and the quoted URL.
  const std::string base = "http://127.0.0.1:" + std::to_string(closedPort());
  Result<PoolHealth> unreachable = run(Client(base, "t").Health(nullptr));
  EXPECT_EQ(unreachable.err.kind(), Error::Kind::kNoAnswer);
  const std::string url = base + "/v1/sys/health?standby=ok&perfstandby=ok";
  EXPECT_EQ(unreachable.err.text().rfind("bao health: Get \"" + url + "\": ", 0), 0u) << unreachable.err.text();
}

// Calls that get no answer: the pool unreachable, slower than the time-out,
// the context ended before or during the call, the connection dropped.
TEST(BaoClient, CallsWithoutAnAnswer) {
  FakeBao bao;
  // The empty method lets these faults apply to the POST that the writes send.
  bao.fail("", "/v1/secret/data/acme/slow", FakeBao::Fault::delayed(60s));
  bao.fail("", "/v1/secret/data/acme/dropped", FakeBao::Fault::dropped());
  bao.fail("", "/v1/sys/storage/raft/snapshot", FakeBao::Fault::delayed(60s));
  const std::string gone = "http://127.0.0.1:" + std::to_string(closedPort());
  auto cancelled = ctx::Context::withCancel(ctx::Context::background());
  // Cancelled before any call, so the call must end without waiting for the 60 s delay.
  cancelled->cancel();
  ScratchFile out, in("snap");

  struct Case {
    std::string name;
    std::string base;
    std::chrono::milliseconds timeout;
    ctx::Ctx c;
    bool cancelOnArrival;  // cancel c once the pool has the request
    std::function<Error(const Client&, ctx::Ctx)> call;
    std::string prefix;  // of the error text
    std::string cause;   // "" for any
  };
  // Each write goes to its own path, so it meets the fault set up for that path.
  auto write = [](const std::string& path) {
    return [path](const Client& cl, ctx::Ctx c) { return run(cl.KVWrite(c, "secret/acme/" + path, "v")); };
  };
  auto snapshot = [&](const Client& cl, ctx::Ctx c) { return run(cl.RaftSnapshot(c, out.fd())).err; };
  auto restore = [&](const Client& cl, ctx::Ctx c) { return run(cl.RaftRestore(c, in.fd())); };
  const std::string slowURL = bao.base() + "/v1/secret/data/acme/slow";
  const std::string snapURL = bao.base() + "/v1/sys/storage/raft/snapshot";
  // Every case must end in kNoAnswer. For the time-out and cancel cases the text is exact: the
  // method-and-URL prefix followed by the HTTP client's time-out text or "context canceled".
  const std::vector<Case> cases = {
      {"unreachable", gone, 10s, nullptr, false, write("x"),
       "bao POST " + gone + "/v1/secret/data/acme/x: Post \"" + gone + "/v1/secret/data/acme/x\": ", ""},
      {"time-out", bao.base(), 300ms, nullptr, false, write("slow"),
       "bao POST " + slowURL + ": Post \"" + slowURL + "\": ", httpclient::kErrClientTimeout},
      {"cancelled before", bao.base(), 10s, cancelled, false, write("slow"),
       "bao POST " + slowURL + ": Post \"" + slowURL + "\": ", "context canceled"},
      {"cancelled while waiting", bao.base(), 60s, ctx::Context::withCancel(ctx::Context::background()), true,
       write("slow"), "bao POST " + slowURL + ": Post \"" + slowURL + "\": ", "context canceled"},
      {"dropped", bao.base(), 10s, nullptr, false, write("dropped"), "bao POST " + bao.base() + "/v1/secret/data/acme/dropped: ",
       ""},
      {"snapshot time-out", bao.base(), 300ms, nullptr, false, snapshot,
       "bao raft snapshot: Get \"" + snapURL + "\": ", httpclient::kErrClientTimeout},
      {"snapshot cancelled", bao.base(), 60s, ctx::Context::withCancel(ctx::Context::background()), true, snapshot,
       "bao raft snapshot: Get \"" + snapURL + "\": ", "context canceled"},
      {"restore unreachable", gone, 10s, nullptr, false, restore,
       "bao raft restore: Put \"" + gone + "/v1/sys/storage/raft/snapshot\": ", ""},
  };
  for (const Case& tc : cases) {
    // Each case gets a fresh client with its own base URL and time-out.
    const Client client(tc.base, bao.token(), tc.timeout);
    std::thread canceller;
    if (tc.cancelOnArrival) {
      const std::size_t before = bao.requests().size();
      // Polls for up to 60 s (6000 × 10 ms) until the fake has the request, then cancels, so the
      // cancel lands while the call waits for its answer.
      canceller = std::thread([&bao, before, c = tc.c] {
        for (int i = 0; i < 6000 && bao.requests().size() == before; ++i) std::this_thread::sleep_for(10ms);
        c->cancel();
      });
    }
    Error err = tc.call(client, tc.c);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(err.kind(), Error::Kind::kNoAnswer) << tc.name << ": " << err.text();
    EXPECT_EQ(err.text().rfind(tc.prefix, 0), 0u) << tc.name << ": " << err.text();
    if (!tc.cause.empty()) {
      EXPECT_EQ(err.text(), tc.prefix + tc.cause) << tc.name;
    }
    // No error text may contain the pool token.
    EXPECT_EQ(err.text().find(bao.token()), std::string::npos) << tc.name;
  }
}

TEST(BaoClient, RaftSnapshots) {
  FakeBao bao;
  const Client client(bao.base(), bao.token());
  // (3 << 20) + 7 = 3145735 bytes, large enough to arrive in many pieces, with 7 bytes past a MiB
  // boundary.
  const std::uint64_t kMany = (3 << 20) + 7;
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string file;  // what the file holds after a success
    std::string err;   // "" for success; "*" for any
  };
  // An error status is reported as the code alone, without the 5000-byte body. A snapshot of
  // kMaxSnapshot + 1 bytes is refused with the cap, 1073741824 bytes, in the text. The "cut short"
  // case only has to produce an error.
  const std::vector<Case> cases = {
      {"five bytes", [&] { bao.setSnapshot("12345"); }, "12345", ""},
      {"many pieces", [&] { bao.setGeneratedSnapshot(kMany); }, generated(kMany), ""},
      {"empty", [&] { bao.setSnapshot(""); }, "", ""},
      {"error status",
       [&] { bao.fail("GET", "/v1/sys/storage/raft/snapshot", FakeBao::Fault::answer(500, std::string(5000, 'e'))); },
       "", "bao raft snapshot: status 500"},
      {"cut short", [&] { bao.setGeneratedSnapshot(2 << 20, 1 << 20); }, "", "*"},
      {"over the cap", [&] { bao.setGeneratedSnapshot(kMaxSnapshot + 1); }, "",
       "bao raft snapshot: larger than 1073741824 bytes"},
  };
  for (const Case& tc : cases) {
    bao.clearFaults();
    tc.setUp();
    ScratchFile file;
    Result<std::uint64_t> got = run(client.RaftSnapshot(nullptr, file.fd()));
    if (tc.err.empty()) {
      ASSERT_FALSE(got.err) << tc.name << ": " << got.err.text();
      // On success, the returned count equals the bytes written to the file.
      EXPECT_EQ(got.value, tc.file.size()) << tc.name;
      const std::string written = file.contents();
      EXPECT_EQ(written.size(), tc.file.size()) << tc.name;
      EXPECT_TRUE(written == tc.file) << tc.name;
      continue;
    }
    ASSERT_TRUE(got.err) << tc.name;
    if (tc.err != "*") {
      EXPECT_EQ(got.err.text(), tc.err) << tc.name;
    }
    // Every failure except "cut short" must leave the file empty.
    if (tc.name != "cut short") {
      EXPECT_EQ(file.contents(), "") << tc.name;
    }
  }

  ScratchFile file;
  // A wrong token gives 403, again reported without the answer body.
  Result<std::uint64_t> refused = run(Client(bao.base(), "wrong").RaftSnapshot(nullptr, file.fd()));
  EXPECT_EQ(refused.err.text(), "bao raft snapshot: status 403");
}

TEST(BaoClient, RaftRestore) {
  FakeBao bao;
  const Client client(bao.base(), bao.token());
  // (5 << 20) / 2 + 1 = 2621441 bytes, two and a half MiB plus one.
  const std::string bytes = generated((5 << 20) / 2 + 1);
  ScratchFile file(bytes);
  ASSERT_FALSE(run(client.RaftRestore(nullptr, file.fd())));
  auto restores = bao.restores();
  ASSERT_EQ(restores.size(), 1u);
  // The upload states its exact length in Content-Length, and the fake receives every byte.
  EXPECT_EQ(restores[0].header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_TRUE(restores[0].body == bytes);

  bao.fail("PUT", "/v1/sys/storage/raft/snapshot", FakeBao::Fault::answer(503, "sealed"));
  Error err = run(client.RaftRestore(nullptr, file.fd()));
  EXPECT_EQ(err.kind(), Error::Kind::kStatus);
  // Restore errors also carry only the status, not the body "sealed".
  EXPECT_EQ(err.text(), "bao raft restore: status 503");
}

}  // namespace
}  // namespace quorvel::bao
