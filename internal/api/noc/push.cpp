// The hub's calls into remote datacenters. Each request resolves its
// connection anew and makes its calls one after another; only the fleet
// fan-out runs calls side by side, one task per datacenter, all joined
// before it returns. The client's error texts are never shown: every
// failure is answered in this file's own words.
#include "internal/api/noc/push.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/api/audit.h"
#include "internal/api/noc/connection.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/values.h"
#include "internal/async/async.h"
#include "internal/db/db.h"
#include "internal/http/message.h"
#include "internal/text/ascii.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::noc {

namespace {

namespace asio = boost::asio;

const char* const kSelectRelease =
    "SELECT version, component, os, arch, sha256, artifact_uri, schema_compatibility, signing_key_id, signature, "
    "channel, bytes, protocol_min, protocol_max FROM releases WHERE id = $1";
const char* const kSelectDatacenterSlug = "SELECT slug FROM datacenters WHERE id = $1";

// All calls of one push or one rollout relay share one deadline; each
// single call is also cut after the client's own 10 seconds.
constexpr std::chrono::seconds kRemoteActionDeadline{20};
constexpr std::chrono::seconds kRemoteReadDeadline{15};
// One datacenter's fleet fetch; the client's own limit ends it first.
constexpr std::chrono::seconds kFleetDeadline{12};
// A whole fan-out: the connection look-ups, then the fetches side by side.
// Under the listener's write limit, so the views waiting for it still answer.
constexpr std::chrono::seconds kFanOutDeadline{20};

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
  const ctx::Ctx c = ctx::Context::withTimeout(r.ctx, kRemoteReadDeadline);
  nocremote::JSONAnswer got = co_await client->GetJSON(c, path);
  // The remote's own refusal (a 403 of a token without the role included)
  // is not relayed: a read either shows the remote's list or nothing.
  if (!got.ok()) throw ClientError(502, kErrUnreachable);
  writeJSON(w, 200, got.value);
}

async::Task<void> serveRolloutMut(Server& s, std::string operation, Response& w, Request& r) {
  auto caller = operatorFrom(r);
  if (!caller) throw ErrUnauthorized();
  const std::string id = requirePathUUID(r, "id", "bad datacenter id");
  std::optional<nocremote::Client> client = co_await remoteClient(s, r, id);
  if (!client) throw ClientError(400, kErrNoConnection);
  const ctx::Ctx c = ctx::Context::withTimeout(r.ctx, kRemoteActionDeadline);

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
  co_await audit(s, r, serviceActor(r), caller->ID, action, "datacenter", id, actionResult(answer.status),
                 std::move(detail));
  relay(w, answer);
}

// ---- the fan-out ----

// Moves a list of the fleet answer into target, each object tagged with
// the slug: a remote's answer may be megabytes, and is held once. A null
// item is dropped; any other item that is not an object fails the answer.
// "" or the reason it does not fit.
std::string takeTagged(json::Json& fleet, const char* key, const std::string& slug, std::vector<json::Json>& target) {
  auto it = fleet.find(key);
  if (it == fleet.end() || it->is_null()) return "";
  if (!it->is_array()) return std::string(key) + " is not a list";
  for (json::Json& item : *it) {
    if (item.is_null()) continue;
    if (!item.is_object()) return std::string(key) + " holds an item that is not an object";
    item["source"] = slug;
    target.push_back(std::move(item));
  }
  return "";
}

std::string readFleet(json::Json& fleet, remoteFleetResult& result) {
  if (!fleet.is_object()) return "fleet answer is not an object";
  if (auto health = fleet.find("health"); health != fleet.end() && !health->is_null()) {
    if (!health->is_string()) return "health is not text";
    result.Health = health->get<std::string>();
  }
  for (auto [key, target] : {std::pair{"datacenters", &result.Cards}, std::pair{"attention", &result.Attention},
                             std::pair{"rollouts_in_flight", &result.Rollouts}}) {
    if (std::string err = takeTagged(fleet, key, result.Slug, *target); !err.empty()) return err;
  }
  return "";
}

async::Task<remoteFleetResult> fetchFleet(ctx::Ctx parent, std::string slug, nocremote::Client client) {
  remoteFleetResult result;
  result.Slug = std::move(slug);
  try {
    const ctx::Ctx c = ctx::Context::withTimeout(parent, kFleetDeadline);
    nocremote::JSONAnswer got = co_await client.GetJSON(c, "/v1/noc/fleet");
    result.Err = got.ok() ? readFleet(got.value, result) : std::move(got.err);
  } catch (const std::exception& e) {
    result.Err = e.what();
  }
  if (!result.Err.empty()) {
    result.Cards.clear();
    result.Attention.clear();
    result.Rollouts.clear();
    result.Health.clear();
  }
  co_return result;
}

// Every connected datacenter's fleet, fetched side by side under c.
async::Task<std::shared_ptr<const RemoteFleets>> fanOut(Server& s, ctx::Ctx c, std::string actor,
                                                        std::vector<std::string> ids, std::vector<std::string> slugs) {
  // Every connection in one read, before any fetch starts.
  std::vector<std::optional<remoteConnection>> connections = co_await resolveConnections(s, c, ids);

  std::vector<std::string> fetched;
  std::vector<async::Task<remoteFleetResult>> fetches;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!connections[i]) continue;
    nocremote::Client client = clientOf(*connections[i], actor);
    client.Fanout = true;
    fetched.push_back(connections[i]->DatacenterID);
    fetches.push_back(fetchFleet(c, i < slugs.size() ? slugs[i] : "", std::move(client)));
  }
  std::vector<remoteFleetResult> results = co_await async::all(std::move(fetches));
  auto byID = std::make_shared<RemoteFleets>();
  for (std::size_t i = 0; i < fetched.size(); ++i) (*byID)[fetched[i]] = std::move(results[i]);
  co_return byID;
}

// One fan-out under way, and the views waiting for it. The view that
// started it runs it in its own handler, so it never outlives a request;
// the others, on any I/O thread, wait to be woken on their own loop.
struct FleetFlight {
  std::vector<std::string> ids, slugs;
  // Its own context: a view that goes away must not end the others' fetches.
  ctx::Ctx c = ctx::Context::withTimeout(ctx::Context::background(), kFanOutDeadline);
  // The rest is guarded by the lock of FleetFlights.
  std::size_t interested = 0;  // views whose request is still alive
  bool ended = false;
  std::shared_ptr<const RemoteFleets> result;
  std::exception_ptr failure;
  std::vector<std::function<void()>> wakes;  // one per waiting view
};

// The fan-out each server has under way, at most one: a view over other
// datacenters (the list changed meanwhile) starts its own and takes the
// place; the one it replaces still ends for its own views. An entry goes
// when its fan-out ends or is given up, so nothing is served after it.
class FleetFlights {
 public:
  // The fan-out to wait for, and whether the caller is to run it.
  std::pair<std::shared_ptr<FleetFlight>, bool> join(const Server* s, const std::vector<std::string>& ids,
                                                     const std::vector<std::string>& slugs) {
    std::lock_guard lock(mu_);
    std::shared_ptr<FleetFlight>& slot = current_[s];
    const bool leading = !slot || slot->ids != ids || slot->slugs != slugs;
    if (leading) {
      slot = std::make_shared<FleetFlight>();
      slot->ids = ids;
      slot->slugs = slugs;
    }
    ++slot->interested;
    return {slot, leading};
  }

  // A view's request went away. With none left the fetches end at once.
  void leave(const Server* s, const std::shared_ptr<FleetFlight>& flight) {
    {
      std::lock_guard lock(mu_);
      if (flight->ended || --flight->interested > 0) return;
      forget(s, flight);
    }
    flight->c->cancel();
  }

  // Registers wake to run once the fan-out ends; false when it has ended.
  bool awaitEnd(const std::shared_ptr<FleetFlight>& flight, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (flight->ended) return false;
    flight->wakes.push_back(std::move(wake));
    return true;
  }

  void end(const Server* s, const std::shared_ptr<FleetFlight>& flight, std::shared_ptr<const RemoteFleets> result,
           std::exception_ptr failure) {
    std::vector<std::function<void()>> wakes;
    {
      std::lock_guard lock(mu_);
      flight->ended = true;
      flight->result = std::move(result);
      flight->failure = failure;
      wakes.swap(flight->wakes);
      forget(s, flight);
    }
    for (const auto& wake : wakes) wake();
  }

  // What the fan-out gave, once it has ended.
  std::shared_ptr<const RemoteFleets> outcome(const std::shared_ptr<FleetFlight>& flight) {
    std::lock_guard lock(mu_);
    if (flight->failure) std::rethrow_exception(flight->failure);
    return flight->result;
  }

 private:
  void forget(const Server* s, const std::shared_ptr<FleetFlight>& flight) {
    auto it = current_.find(s);
    if (it != current_.end() && it->second == flight) current_.erase(it);
  }

  std::mutex mu_;
  std::map<const Server*, std::shared_ptr<FleetFlight>> current_;
};

FleetFlights& fleetFlights() {
  static FleetFlights flights;
  return flights;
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
  const std::string slug = row.str(0, 0);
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
  auto caller = operatorFrom(r);
  if (!caller) throw ErrUnauthorized();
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
  const std::string version = row.str(0, 0), component = row.str(0, 1), os = row.str(0, 2), arch = row.str(0, 3);

  std::optional<nocremote::Client> client = co_await remoteClient(s, r, id);
  if (!client) throw ClientError(400, "datacenter has no remote connection (local datacenters publish directly)");
  const ctx::Ctx c = ctx::Context::withTimeout(r.ctx, kRemoteActionDeadline);

  // The remote checks the signature again with the key given here.
  const json::Json release{{"version", version},
                           {"component", component},
                           {"os", os},
                           {"arch", arch},
                           {"sha256", row.str(0, 4)},
                           {"artifact_uri", row.str(0, 5)},
                           {"schema_compatibility", row.str(0, 6)},
                           {"signing_key_id", row.str(0, 7)},
                           {"signature", row.str(0, 8)},
                           {"channel", row.str(0, 9)},
                           {"bytes", row.i64(0, 10)},
                           {"protocol_min", row.i64(0, 11)},
                           {"protocol_max", row.i64(0, 12)},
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
    co_await audit(s, r, actor, caller->ID, "noc.release.push", "datacenter", id, "ok", std::move(detail));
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
    co_await audit(s, r, actor, caller->ID, "noc.release.push-exists", "datacenter", id, "ok", std::move(detail));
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
  return [self, operation](Response& w, Request& r) { return serveRolloutMut(*self, operation, w, r); };
}

// ---- the fan-out ----

async::Task<std::shared_ptr<const RemoteFleets>> fetchRemoteFleets(Server& s, const Request& r,
                                                                   std::vector<std::string> ids,
                                                                   std::vector<std::string> slugs) {
  FleetFlights& flights = fleetFlights();
  const Server* server = &s;
  auto [flight, leading] = flights.join(server, ids, slugs);
  const ctx::CancelGuard leaving(r.ctx, [&flights, server, flight = flight] { flights.leave(server, flight); });

  if (leading) {
    std::shared_ptr<const RemoteFleets> result;
    std::exception_ptr failure;
    const ctx::Ctx c = flight->c;
    const std::string actor = remoteActor(r);
    try {
      result = co_await fanOut(s, c, actor, std::move(ids), std::move(slugs));
    } catch (...) {
      failure = std::current_exception();
    }
    flights.end(server, flight, std::move(result), failure);
    co_return flights.outcome(flight);
  }

  // Woken on this view's own loop. Moving the expiry into the past ends a
  // wait in progress and one not yet begun alike.
  const asio::any_io_executor exec = co_await asio::this_coro::executor;
  auto woken = std::make_shared<asio::steady_timer>(exec, asio::steady_timer::time_point::max());
  const std::function<void()> wake = [exec, woken] {
    asio::post(exec, [woken] { woken->expires_at(asio::steady_timer::time_point::min()); });
  };
  if (flights.awaitEnd(flight, wake)) {
    boost::system::error_code ignored;
    co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return flights.outcome(flight);
}

void sortAttention(std::vector<const json::Json*>& items) {
  auto rank = [](const json::Json& item) {
    if (!item.is_object()) return 3;
    auto severity = item.find("severity");
    if (severity == item.end() || !severity->is_string()) return 3;
    auto it = severityRank.find(severity->get_ref<const std::string&>());
    return it == severityRank.end() ? 3 : it->second;
  };
  std::stable_sort(items.begin(), items.end(),
                   [&](const json::Json* a, const json::Json* b) { return rank(*a) < rank(*b); });
}

}  // namespace quorvel::api::noc
