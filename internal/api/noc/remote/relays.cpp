// The hub's calls into remote datacenters on an operator's behalf: the
// release push, the read relay of hosts and clusters, and the rollout relay
// (its list included). Each request resolves its connection anew and makes
// its calls one after another. The client's error texts are never shown:
// every failure is answered in this file's own words.
#include "internal/api/noc/remote/relays.h"

#include <chrono>
#include <optional>
#include <utility>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/noc/remote/connection.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/db/db.h"
#include "internal/http/message.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::noc::remote {

namespace {

const char* const kSelectRelease =
    "SELECT version, component, os, arch, sha256, artifact_uri, schema_compatibility, signing_key_id, signature, "
    "channel, bytes, protocol_min, protocol_max FROM releases WHERE id = $1";
const char* const kSelectDatacenterSlug = "SELECT slug FROM datacenters WHERE id = $1";

// All calls of one push or one rollout relay share one deadline, the
// server's outbound limit RemoteAction (RemoteRead for a relayed read); each
// single call is also cut after the client's own (RemoteCall).

constexpr const char* kErrUnreachable = "datacenter unreachable";
constexpr const char* kErrNoConnection = "datacenter has no remote connection";
constexpr const char* kDefaultPauseReason = "paused via NOC-global";

// The remote's answer as it came: its status and its bytes.
void relay(Response& w, const nocremote::Answer& answer) {
  w.status = answer.status;
  w.headers.set("Content-Type", "application/json");
  w.body = answer.body;
}

bool textEquals(const json::Json& object, const char* key, const std::string& want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The remote's copy of a release in its listing (newest first). Component
// and version must match; os and arch too when the listed object carries
// them, or a build for another architecture could be named as this one.
std::optional<std::string> matchingRelease(const json::Json& listing, const std::string& component,
                                           const std::string& version, const std::string& os,
                                           const std::string& arch) {
  if (!listing.is_array()) return std::nullopt;
  for (const json::Json& item : listing) {
    if (!item.is_object() || !textEquals(item, "component", component) || !textEquals(item, "version", version)) {
      continue;
    }
    if (item.contains("os") && !textEquals(item, "os", os)) continue;
    if (item.contains("arch") && !textEquals(item, "arch", arch)) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) return id->get<std::string>();
  }
  return std::nullopt;
}

async::Task<void> serveProxyGet(Server& s, std::string remotePath, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", "bad datacenter id");
  std::optional<nocremote::Client> client = co_await remoteClient(s, r, id);
  if (!client) throw ClientError(400, kErrNoConnection);
  std::string path = std::move(remotePath);
  if (!r.rawQuery.empty()) path += "?" + r.rawQuery;
  const ctx::Ctx c = ctx::Context::withTimeout(r.ctx, s.outbound().RemoteRead);
  nocremote::JSONAnswer got = co_await client->GetJSON(c, path);
  // The remote's own refusal (a 403 of a token without the role included)
  // is not relayed: a read either shows the remote's list or nothing.
  if (!got.ok()) throw ClientError(502, kErrUnreachable);
  writeJSON(w, 200, got.value);
}

async::Task<void> serveRolloutRelay(Server& s, std::string operation, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string id = requirePathUUID(r, "id", "bad datacenter id");
  std::optional<nocremote::Client> client = co_await remoteClient(s, r, id);
  if (!client) throw ClientError(400, kErrNoConnection);
  const ctx::Ctx c = ctx::Context::withTimeout(r.ctx, s.outbound().RemoteAction);

  std::string method = "POST";
  std::string path = "/v1/noc/rollouts";
  std::optional<json::Json> body;
  if (operation == "list") {
    method = "GET";  // the hub's query is not relayed: the remote lists all
  } else if (operation == "create") {
    json::Json plan;
    co_await requireJSON(r, plan);
    if (!plan.is_object()) throw ClientError(400, kErrInvalidJSON);  // a JSON null
    std::string remoteID;
    bool resolved = true;
    try {
      remoteID = co_await remoteDatacenterID(s, c, *client, id);
    } catch (const std::exception&) {
      warnBestEffortFailed(s.logger(), "rollout relay: remote datacenter id");
      resolved = false;
    }
    if (!resolved) throw ClientError(502, "datacenter identity could not be resolved");
    // Every other id of the plan must already be the remote's own.
    plan["datacenter_id"] = remoteID;
    body = std::move(plan);
  } else {
    const std::string rid = r.pathValue("rid");
    if (!text::parseUUID(rid)) throw ClientError(400, "bad rollout id");
    path += "/" + rid + "/" + operation;
    if (operation == "pause") {
      json::Json reason;
      // A body that does not decode is no reason given, not a refusal.
      (void)co_await decodeJSON(r, reason);
      if (!reason.is_object()) reason = json::Json{{"reason", kDefaultPauseReason}};
      body = std::move(reason);
    }
  }

  nocremote::Answer answer = co_await client->CallJSON(c, method, path, body);
  if (!answer.ok()) throw ClientError(502, kErrUnreachable);
  const std::string action = "noc.rollout.proxy-" + operation;
  nlohmann::json detail{{"remote_path", path}};
  co_await audit(s, r, serviceActor(r), caller.ID, action, "datacenter", id, actionResult(answer.status),
                 std::move(detail));
  relay(w, answer);
}

}  // namespace

// ---- functions beside the handlers ----

std::string serviceActor(const Request& r) { return isServiceToken(r) ? "machine" : "operator"; }

std::string actionResult(int status) { return status >= 200 && status <= 299 ? "ok" : "error"; }

async::Task<std::string> remoteDatacenterID(Server& s, ctx::Ctx c, const nocremote::Client& client,
                                            std::string datacenterID) {
  const db::Params params{datacenterID};
  db::Result row = co_await s.pool().exec(c, kSelectDatacenterSlug, params);
  if (row.empty()) throw notFoundError("datacenter not found");
  const std::string slug = row.str(0, "slug");
  nocremote::JSONAnswer listed = co_await client.GetJSON(c, "/v1/noc/datacenters");
  if (!listed.ok()) throw std::runtime_error(listed.err);
  if (!listed.value.is_array()) throw std::runtime_error("remote datacenters answer is not a list");
  for (const json::Json& item : listed.value) {
    if (!item.is_object() || !textEquals(item, "slug", slug)) continue;
    auto remoteID = item.find("id");
    if (remoteID != item.end() && remoteID->is_string() && !remoteID->get_ref<const std::string&>().empty()) {
      co_return remoteID->get<std::string>();
    }
  }
  throw notFoundError("no remote datacenter with slug " + slug);
}

// ---- handlers ----

async::Task<void> handlePushRelease(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r, kUnauthorized);
  const std::string id = requirePathUUID(r, "id", "bad datacenter id");
  std::string releaseText, publicKeyText;
  JsonRecord body;
  body.field("release_id", &releaseText).field("signing_public_key", &publicKeyText);
  co_await requireJSON(r, body);
  const std::optional<std::string> releaseID = text::parseUUID(releaseText);
  if (!releaseID) throw ClientError(400, "bad release_id");
  const std::string publicKey = text::asciiLower(text::goTrimSpace(publicKeyText));
  if (publicKey.size() != 64 || !text::hexDecode(publicKey)) {
    throw ClientError(400, "signing_public_key must be 64 hex chars");
  }

  db::Result row;
  try {
    const db::Params params{*releaseID};
    row = co_await s.pool().exec(r.ctx, kSelectRelease, params);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "release push: release lookup");
    row = db::Result();
  }
  if (row.empty()) throw ClientError(404, "release not found");
  const std::string version = row.str(0, "version"), component = row.str(0, "component"), os = row.str(0, "os"),
                    arch = row.str(0, "arch");

  std::optional<nocremote::Client> client = co_await remoteClient(s, r, id);
  if (!client) throw ClientError(400, "datacenter has no remote connection (local datacenters publish directly)");
  const ctx::Ctx c = ctx::Context::withTimeout(r.ctx, s.outbound().RemoteAction);

  // The remote checks the signature again with the key given here.
  const json::Json release{{"version", version},
                           {"component", component},
                           {"os", os},
                           {"arch", arch},
                           {"sha256", row.str(0, "sha256")},
                           {"artifact_uri", row.str(0, "artifact_uri")},
                           {"schema_compatibility", row.str(0, "schema_compatibility")},
                           {"signing_key_id", row.str(0, "signing_key_id")},
                           {"signature", row.str(0, "signature")},
                           {"channel", row.str(0, "channel")},
                           {"bytes", row.i64(0, "bytes")},
                           {"protocol_min", row.i64(0, "protocol_min")},
                           {"protocol_max", row.i64(0, "protocol_max")},
                           {"signing_public_key", publicKey}};
  const std::optional<json::Json> sent = release;
  nocremote::Answer answer = co_await client->CallJSON(c, "POST", "/v1/noc/releases", sent);
  if (!answer.ok()) throw ClientError(502, kErrUnreachable);

  const std::string actor = serviceActor(r);
  if (answer.status == 201) {
    std::optional<json::Json> created = json::parseJSONDocument(answer.body);
    std::optional<std::string> published;
    if (created && created->is_object()) {
      auto remoteID = created->find("id");
      if (remoteID != created->end() && remoteID->is_string()) published = remoteID->get<std::string>();
    }
    if (!published) throw ClientError(502, "datacenter returned an unreadable response");
    nlohmann::json detail{{"component", component}, {"version", version}};
    co_await audit(s, r, actor, caller.ID, "noc.release.push", "datacenter", id, "ok", std::move(detail));
    writeJSON(w, 201, json::Json{{"datacenter", id}, {"release_id", *published}, {"status", "published"}});
    co_return;
  }
  if (answer.status == 409) {
    const std::string path =
        "/v1/noc/releases?" + text::encodeQuery({{"component", component}, {"version", version}});
    nocremote::JSONAnswer listed = co_await client->GetJSON(c, path);
    std::optional<std::string> existing;
    if (listed.ok()) existing = matchingRelease(listed.value, component, version, os, arch);
    if (!existing) throw ClientError(409, "release exists remotely but could not be resolved");
    nlohmann::json detail{{"component", component}, {"version", version}};
    co_await audit(s, r, actor, caller.ID, "noc.release.push-exists", "datacenter", id, "ok", std::move(detail));
    writeJSON(w, 200, json::Json{{"datacenter", id}, {"release_id", *existing}, {"status", "exists"}});
    co_return;
  }
  relay(w, answer);
}

Handler proxyGet(Server& s, const std::string& remotePath) {
  Server* self = &s;
  return [self, remotePath](Response& w, Request& r) { return serveProxyGet(*self, remotePath, w, r); };
}

Handler proxyRolloutMut(Server& s, const std::string& operation) {
  Server* self = &s;
  return [self, operation](Response& w, Request& r) { return serveRolloutRelay(*self, operation, w, r); };
}

}  // namespace quorvel::api::noc::remote
