// The release push and the read and rollout relays against FakeRemotes:
// what the remote is sent, and what the hub answers and audits for each way
// the remote answers.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/noc/remote/relays.h"
#include "internal/api/request_context.h"
#include "internal/text/ascii.h"
#include "tests/api/noc/remote/remote_fixture.h"

namespace quorvel::api::noc::remote {
namespace {

using testing::FakeAnswer;
using testing::FakeRemote;
using testing::RefusingPort;

// 64 upper-case hex digits in total. The push must accept this key and forward it lowercased, as
// the body check in the second test expects.
const std::string kUpperKey = std::string(32, 'A') + std::string(32, '7');

std::string pushPath(const std::string& dc) { return "/v1/noc/datacenters/" + dc + "/push-release"; }

// Each case is built to fail exactly one check, so the order of the cases pins the order of the
// checks. Because every case is refused, the connected remote must end the test with no requests
// at all.
TEST_F(RemoteTest, PushChecksInOrderBeforeCallingTheRemote) {
  FakeRemote remote;
  connect(remote.base());
  // Default release; the push cases only need its id to exist.
  const std::string known = release();
  struct Case {
    std::string name;
    std::string dc;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"bad id", "x", json{{"release_id", known}, {"signing_public_key", kUpperKey}}, 400, "bad datacenter id"},
      {"unknown key", kOtherDatacenter, json{{"release_id", known}, {"signing_public_key", kUpperKey}, {"x", 1}}, 400,
       "invalid JSON body"},
      {"bad release id", kOtherDatacenter, json{{"release_id", "r1"}, {"signing_public_key", kUpperKey}}, 400,
       "bad release_id"},
      {"short key", kOtherDatacenter, json{{"release_id", known}, {"signing_public_key", std::string(63, 'a')}}, 400,
       "signing_public_key must be 64 hex chars"},
      {"not hex", kOtherDatacenter, json{{"release_id", known}, {"signing_public_key", std::string(64, 'g')}}, 400,
       "signing_public_key must be 64 hex chars"},
      // The release is read before the connection.
      {"unknown release, local dc", kDefaultDatacenter,
       json{{"release_id", kUnknownID}, {"signing_public_key", kUpperKey}}, 404, "release not found"},
      {"local dc", kDefaultDatacenter, json{{"release_id", known}, {"signing_public_key", kUpperKey}}, 400,
       "datacenter has no remote connection (local datacenters publish directly)"},
  };
  // Each case goes through the hub as an admin session.
  for (const Case& c : cases) {
    http::Response w = noc("POST", pushPath(c.dc), session(admin_), c.body);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(errOf(w), c.error) << c.name;
  }
  // None of the validation cases may reach the remote, not even the one on a local datacenter.
  EXPECT_TRUE(remote.requests().empty());
}

// For each way the remote can answer the POST, these cases pin the hub's status, its exact body,
// whether the remote's bytes are relayed and which audit action is recorded.
TEST_F(RemoteTest, PushSendsTheReleaseAndAnswersByTheRemotesStatus) {
  const std::string releaseID = release("1.0.0+b.1", "arm64");
  // The spaces around the key must be trimmed before the key is sent.
  const json push{{"release_id", releaseID}, {"signing_public_key", " " + kUpperKey + " "}};
  // Two remote entries with the same component and version. The amd64 entry comes first, so the
  // hub has to match on os and arch to pick "arm" for this arm64 release.
  const std::string listed =
      R"([{"id":"amd","component":"gateway","version":"1.0.0+b.1","os":"linux","arch":"amd64"},)"
      R"({"id":"arm","component":"gateway","version":"1.0.0+b.1","os":"linux","arch":"arm64"}])";
  FakeAnswer moved = FakeAnswer::standard(302, "");
  const std::string dc = kOtherDatacenter;
  // A body written by the hub ends in a newline; relayed bodies are byte-for-byte the remote's.
  auto answered = [&](const std::string& id, const std::string& status) {
    return R"({"datacenter":")" + dc + R"(","release_id":")" + id + R"(","status":")" + status + "\"}\n";
  };
  auto refusal = [](const std::string& text) { return R"({"error":")" + text + "\"}\n"; };
  struct Case {
    std::string name;
    FakeAnswer created;   // the remote's answer to the POST
    // When this is empty, the GET listing answers 403, which stands for a listing the token may
    // not read.
    std::string listing;  // its listing on a 409 ("" answers 403)
    int status;
    std::string body;     // the hub's exact answer
    bool relayed;         // the remote's own answer, passed on
    std::string audited;  // the hub's audit action, "" for none
  } cases[] = {
      {"published", FakeAnswer::standard(201, R"({"id":"remote-rel"})"), "", 201, answered("remote-rel", "published"),
       false, "noc.release.push"},
      {"exists, another arch listed first", FakeAnswer::standard(409, R"({"error":"release already published"})"),
       listed, 200, answered("arm", "exists"), false, "noc.release.push-exists"},
      {"exists, an object without os and arch", FakeAnswer::standard(409, "{}"),
       R"([{"id":"plain","component":"gateway","version":"1.0.0+b.1"}])", 200, answered("plain", "exists"), false,
       "noc.release.push-exists"},
      {"exists, none matching", FakeAnswer::standard(409, "{}"),
       R"([{"id":"amd","component":"gateway","version":"1.0.0+b.1","os":"linux","arch":"amd64"}])", 409,
       refusal("release exists remotely but could not be resolved"), false, ""},
      {"exists, listing refused", FakeAnswer::standard(409, "{}"), "", 409,
       refusal("release exists remotely but could not be resolved"), false, ""},
      {"refused by the remote",
       FakeAnswer::standard(400, R"({"error":"release signature invalid: signature mismatch"})"), "", 400,
       R"({"error":"release signature invalid: signature mismatch"})", true, ""},
      {"forbidden", FakeAnswer::standard(403, "not even json"), "", 403, "not even json", true, ""},
      {"redirect relayed, not followed", moved, "", 302, "", true, ""},
      {"created but unreadable", FakeAnswer::standard(201, "<html>"), "", 502,
       refusal("datacenter returned an unreadable response"), false, ""},
      {"created without an id", FakeAnswer::standard(201, R"({"id":7})"), "", 502,
       refusal("datacenter returned an unreadable response"), false, ""},
  };
  // Each case gets a fresh remote and an empty audit log, so request counts and audit rows belong
  // to that case alone.
  for (const Case& c : cases) {
    sql("DELETE FROM audit_log");
    FakeRemote remote;
    FakeAnswer created = c.created;
    // The redirect points at the same remote, so following it would show up as an extra request.
    if (created.status == 302) created.headers = {{"Location", remote.base() + "/elsewhere"}};
    remote.on("POST", "/v1/noc/releases", created);
    remote.on("GET", "/v1/noc/releases",
              c.listing.empty() ? FakeAnswer::standard(403, R"({"error":"forbidden"})")
                                : FakeAnswer::standard(200, c.listing));
    // Reconnects the datacenter to this case's remote, replacing the previous case's endpoint.
    connect(remote.base());

    http::Response w = noc("POST", pushPath(kOtherDatacenter), session(admin_), push);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(w.body, c.body) << c.name;
    // Relayed as JSON, whatever the remote's bytes hold.
    if (c.relayed) {
      EXPECT_EQ(w.headers.get("Content-Type"), "application/json") << c.name;
    }

    auto requests = remote.requests();
    ASSERT_GE(requests.size(), 1u) << c.name;
    // The first request is always the POST, whatever the remote answers.
    const auto& post = requests[0];
    EXPECT_EQ(post.target, "/v1/noc/releases") << c.name;
    EXPECT_EQ(post.header("Authorization"), std::string("Bearer ") + kRemoteToken) << c.name;
    EXPECT_EQ(post.header("X-Noc-Actor"), admin_.id) << c.name;
    EXPECT_EQ(post.header("Content-Type"), "application/json") << c.name;
    const json sent = json::parse(post.body);
    // Every field comes from the release stored by release("1.0.0+b.1", "arm64"), plus the trimmed
    // and lowercased key. The hub's own id is not among the fields.
    EXPECT_EQ(sent, (json{{"version", "1.0.0+b.1"},
                          {"component", "gateway"},
                          {"os", "linux"},
                          {"arch", "arm64"},
                          {"sha256", std::string(64, 'b')},
                          {"artifact_uri", "https://dl.example/gw"},
                          {"schema_compatibility", "v3"},
                          {"signing_key_id", "k1"},
                          {"signature", std::string(128, 'c')},
                          {"channel", "stable"},
                          {"bytes", 4096},
                          {"protocol_min", 1},
                          {"protocol_max", 2},
                          {"signing_public_key", text::asciiLower(kUpperKey)}}))
        << c.name;
    // After a 409 the hub looks the release up by component and version. The '+' in "1.0.0+b.1" is
    // percent-encoded as %2B so the query string does not read it as a space.
    if (c.created.status == 409) {
      ASSERT_EQ(requests.size(), 2u) << c.name;
      EXPECT_EQ(requests[1].method, "GET");
      EXPECT_EQ(requests[1].target, "/v1/noc/releases?component=gateway&version=1.0.0%2Bb.1") << c.name;
    } else {
      EXPECT_EQ(requests.size(), 1u) << c.name;  // a redirect is not followed
    }

    // When no audit is expected, both actions are checked, so neither "noc.release.push" nor
    // "noc.release.push-exists" may appear.
    auto audits = auditRows(c.audited.empty() ? "noc.release.push" : c.audited);
    if (c.audited.empty()) {
      EXPECT_TRUE(audits.empty()) << c.name;
      EXPECT_TRUE(auditRows("noc.release.push-exists").empty()) << c.name;
    } else {
      ASSERT_EQ(audits.size(), 1u) << c.name;
      EXPECT_EQ(audits[0].kind, "operator");
      EXPECT_EQ(audits[0].actor, admin_.id);
      EXPECT_EQ(audits[0].target, std::string("datacenter:") + kOtherDatacenter);
      // The audit detail holds only the component and version, not the remote's id or the key.
      EXPECT_EQ(json::parse(audits[0].detail), (json{{"component", "gateway"}, {"version", "1.0.0+b.1"}}));
    }
  }
}

// A refused connection gives 502 and no audit row. The second half shows how a service-token
// caller is audited on success.
TEST_F(RemoteTest, PushToAnUnreachableRemote) {
  const std::string releaseID = release();
  RefusingPort refusing;
  connect(refusing.base());
  // The service token is reused for both pushes, so both run as the same machine actor.
  Headers machine = bearer(releasesToken_);
  http::Response w = noc("POST", pushPath(kOtherDatacenter), machine,
                         json{{"release_id", releaseID}, {"signing_public_key", kUpperKey}});
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(errOf(w), "datacenter unreachable");
  EXPECT_TRUE(auditRows("noc.release.push").empty());

  // A service-token caller is audited as a machine.
  FakeRemote remote;
  remote.on("POST", "/v1/noc/releases", FakeAnswer::standard(201, R"({"id":"r"})"));
  // Replaces the refusing endpoint with an answering one on the same datacenter.
  connect(remote.base());
  ASSERT_EQ(noc("POST", pushPath(kOtherDatacenter), machine,
                json{{"release_id", releaseID}, {"signing_public_key", kUpperKey}})
                .status,
            201);
  auto audits = auditRows("noc.release.push");
  ASSERT_EQ(audits.size(), 1u);
  // A service-token caller is recorded as kind "machine" with the token's id as actor, while a
  // session is recorded as "operator".
  EXPECT_EQ(audits[0].kind, "machine");
  EXPECT_EQ(audits[0].actor, releasesID_);
}

// The read relay passes a 200 list through but turns any other remote status into 502. It never
// writes an audit row.
TEST_F(RemoteTest, ReadRelayShowsTheRemotesListOrNothing) {
  FakeRemote remote;
  remote.on("GET", "/v1/noc/hosts", FakeAnswer::standard(200, R"([{"id":"h1","hostname":"edge-1"}])"));
  remote.on("GET", "/v1/noc/clusters", FakeAnswer::standard(403, R"({"error":"forbidden"})"));
  connect(remote.base());
  const std::string base = "/v1/noc/datacenters/" + std::string(kOtherDatacenter);

  // The query string is forwarded verbatim, percent-encoding included.
  http::Response hosts = noc("GET", base + "/hosts?cluster_id=X&q=a%20b", session(observer_));
  ASSERT_EQ(hosts.status, 200) << hosts.body;
  // Unlike the push relay, a relayed read is re-encoded and labelled with a utf-8 charset, which
  // is why the body is compared as parsed JSON.
  EXPECT_EQ(hosts.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(bodyOf(hosts), json::parse(R"([{"id":"h1","hostname":"edge-1"}])"));
  EXPECT_EQ(remote.requests().back().target, "/v1/noc/hosts?cluster_id=X&q=a%20b");
  // Without a query the remote sees the bare path with no trailing '?'.
  EXPECT_EQ(noc("GET", base + "/hosts", session(observer_)).status, 200);
  EXPECT_EQ(remote.requests().back().target, "/v1/noc/hosts");

  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {base + "/clusters", 502, "datacenter unreachable"},  // the remote's 403 is not relayed
      {"/v1/noc/datacenters/x/hosts", 400, "bad datacenter id"},
      {"/v1/noc/datacenters/" + std::string(kDefaultDatacenter) + "/clusters", 400,
       "datacenter has no remote connection"},
  };
  for (const Case& c : cases) {
    http::Response w = noc("GET", c.path, session(observer_));
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(errOf(w), c.error) << c.path;
  }
  // Reads leave no audit trail, not even under the rollout list action.
  EXPECT_TRUE(auditRows("noc.rollout.proxy-list").empty());
}

// The rollout relay forwards list, create and per-rollout actions. It relays the remote's status
// and body, and it audits each call the remote answers, as "ok" or "error" by status.
TEST_F(RemoteTest, RolloutRelayForwardsAuditsAndRelays) {
  FakeRemote remote;
  // To create a rollout, the hub finds the remote datacenter whose slug matches its own ("other").
  // The entry with an empty id is passed over, so "rdc-other" is chosen.
  remote.on("GET", "/v1/noc/datacenters",
            FakeAnswer::standard(200, R"([{"id":"rdc-x","slug":"elsewhere"},{"id":"","slug":"other"},)"
                                      R"({"id":"rdc-other","slug":"other"}])"));
  remote.on("POST", "/v1/noc/rollouts", FakeAnswer::standard(201, R"({"id":"ro-1","targets":2})"));
  remote.on("GET", "/v1/noc/rollouts", FakeAnswer::standard(200, R"([{"id":"ro-1"}])"));
  // A UUID, because a non-UUID rollout id such as "x" is refused before any relay.
  const std::string rid = "5a0c3e1d-6b7f-4d2e-9c8a-1f2e3d4c5b6a";
  remote.on("POST", "/v1/noc/rollouts/" + rid + "/advance",
            FakeAnswer::standard(409, R"x({"error":"rollout is terminal (cancelled)"})x"));
  remote.on("POST", "/v1/noc/rollouts/" + rid + "/pause", FakeAnswer::standard(200, R"({"state":"paused"})"));
  connect(remote.base());
  const std::string base = "/v1/noc/datacenters/" + std::string(kOtherDatacenter) + "/rollouts";

  // The cases share one remote, so each expectation counts only the requests the case adds.
  struct Case {
    std::string name;
    std::string method, path, body;
    int status;
    std::string answer;        // the hub's exact answer
    std::string remoteTarget;  // what the remote saw, "" when it saw nothing new
    std::string remoteBody;    // the body it saw
    std::string result;        // the audit result, "" for no record
  } cases[] = {
      {"list drops the query", "GET", base + "?state=paused", "", 200, R"([{"id":"ro-1"}])", "/v1/noc/rollouts", "",
       "ok"},
      {"create names the remote's datacenter", "POST", base,
       R"({"release_id":"rel-remote","datacenter_id":")" + std::string(kOtherDatacenter) +
           R"(","cluster_ids":["c1"],"batch_size":2})",
       201, R"({"id":"ro-1","targets":2})", "/v1/noc/rollouts",
       R"({"release_id":"rel-remote","datacenter_id":"rdc-other","cluster_ids":["c1"],"batch_size":2})", "ok"},
      {"create with a null body", "POST", base, "null", 400, R"({"error":"invalid JSON body"})" "\n", "", "", ""},
      {"advance refused", "POST", base + "/" + rid + "/advance", "", 409,
       R"x({"error":"rollout is terminal (cancelled)"})x", "/v1/noc/rollouts/" + rid + "/advance", "", "error"},
      {"pause without a body", "POST", base + "/" + rid + "/pause", "", 200, R"({"state":"paused"})",
       "/v1/noc/rollouts/" + rid + "/pause", R"({"reason":"paused via NOC-global"})", "ok"},
      {"pause with invalid JSON", "POST", base + "/" + rid + "/pause", "{", 200, R"({"state":"paused"})",
       "/v1/noc/rollouts/" + rid + "/pause", R"({"reason":"paused via NOC-global"})", "ok"},
      {"pause with an empty object", "POST", base + "/" + rid + "/pause", "{}", 200, R"({"state":"paused"})",
       "/v1/noc/rollouts/" + rid + "/pause", "{}", "ok"},
      {"cancel unknown to the remote", "POST", base + "/" + rid + "/cancel", "", 404, R"({"error":"not found"})",
       "/v1/noc/rollouts/" + rid + "/cancel", "", "error"},
      {"bad rollout id", "POST", base + "/x/rollback", "", 400, R"({"error":"bad rollout id"})" "\n", "", "", ""},
  };
  // Each case begins with an empty audit log and a recorded request count, which lets "saw nothing
  // new" be checked.
  for (const Case& c : cases) {
    sql("DELETE FROM audit_log");
    const std::size_t seen = remote.requests().size();
    http::Response w = noc(c.method, c.path, session(admin_), c.body);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(w.body, c.answer) << c.name;
    auto requests = remote.requests();
    if (c.remoteTarget.empty()) {
      EXPECT_EQ(requests.size(), seen) << c.name;
    } else {
      ASSERT_GT(requests.size(), seen) << c.name;
      EXPECT_EQ(requests.back().target, c.remoteTarget) << c.name;
      EXPECT_EQ(requests.back().method, c.method) << c.name;
      EXPECT_EQ(requests.back().body, c.remoteBody) << c.name;
      // Content-Type goes to the remote only with a body: a create body, the default pause reason
      // or a supplied object.
      EXPECT_EQ(requests.back().hasHeader("Content-Type"), !c.remoteBody.empty()) << c.name;
    }
    db::Result audits = sql("SELECT action, result, detail->>'remote_path', actor_kind FROM audit_log");
    if (c.result.empty()) {
      EXPECT_EQ(audits.rows(), 0) << c.name;
    } else {
      ASSERT_EQ(audits.rows(), 1) << c.name;
      // The audit action comes from the last path segment. "/v1/noc/rollouts" ends in "rollouts",
      // so it maps to "list" for GET and "create" for POST, while ".../pause" maps to "pause".
      const std::string op = c.remoteTarget.substr(c.remoteTarget.rfind('/') + 1);
      EXPECT_EQ(audits.str(0, 0), "noc.rollout.proxy-" + (op == "rollouts" ? (c.method == "GET" ? "list" : "create") : op))
          << c.name;
      EXPECT_EQ(audits.str(0, 1), c.result) << c.name;
      EXPECT_EQ(audits.str(0, 2), c.remoteTarget) << c.name;
      EXPECT_EQ(audits.str(0, 3), "operator") << c.name;
    }
  }

  // A remote without a datacenter of that slug gets no rollout.
  remote.on("GET", "/v1/noc/datacenters", FakeAnswer::standard(200, R"([{"id":"rdc-x","slug":"elsewhere"}])"));
  const std::size_t before = remote.requests().size();
  http::Response w = noc("POST", base, session(admin_), json{{"release_id", "r"}});
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(errOf(w), "datacenter identity could not be resolved");
  // Only the datacenter lookup reaches the remote; the rollout POST is never sent.
  ASSERT_EQ(remote.requests().size(), before + 1);
  EXPECT_EQ(remote.requests().back().target, "/v1/noc/datacenters");

  // No answer: 502 and no record.
  RefusingPort refusing;
  // A remote that does not answer gets no audit row, while a remote's 404 or 409 is still audited
  // as "error".
  connect(refusing.base());
  sql("DELETE FROM audit_log");
  http::Response down = noc("POST", base + "/" + rid + "/cancel", session(admin_));
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(errOf(down), "datacenter unreachable");
  EXPECT_EQ(one("SELECT count(*) FROM audit_log"), "0");
}

}  // namespace
}  // namespace quorvel::api::noc::remote
