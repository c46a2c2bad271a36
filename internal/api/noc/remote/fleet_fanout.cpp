// The fleet fan-out: every connected datacenter's fleet, fetched side by
// side, one task per datacenter, all joined before it returns; concurrent
// views over the same datacenters share one fan-out. The client's error
// texts are never shown: a failed fetch is an entry with Err set.
#include "internal/api/noc/remote/fleet_fanout.h"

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

#include "internal/api/noc/remote/connection.h"
#include "internal/api/server.h"
#include "internal/async/async.h"
#include "internal/http/message.h"

namespace quorvel::api::noc::remote {

namespace {

namespace asio = boost::asio;

// The deadlines below are the server's outbound limits (config::Outbound):
// one datacenter's fleet fetch has its own (RemoteFleet; the client's own
// limit, RemoteCall, ends it first), and a whole fan-out one more
// (RemoteFanOut: the connection look-ups, then the fetches side by side,
// under the listener's write limit so the views waiting for it still
// answer).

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

async::Task<remoteFleetResult> fetchFleet(ctx::Ctx parent, std::string slug, nocremote::Client client,
                                          std::chrono::milliseconds deadline) {
  remoteFleetResult result;
  result.Slug = std::move(slug);
  try {
    const ctx::Ctx c = ctx::Context::withTimeout(parent, deadline);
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
    nocremote::Client client = clientOf(s, *connections[i], actor);
    client.Fanout = true;
    fetched.push_back(connections[i]->DatacenterID);
    fetches.push_back(fetchFleet(c, i < slugs.size() ? slugs[i] : "", std::move(client), s.outbound().RemoteFleet));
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
  explicit FleetFlight(std::chrono::milliseconds deadline)
      : c(ctx::Context::withTimeout(ctx::Context::background(), deadline)) {}

  std::vector<std::string> ids, slugs;
  // Its own context: a view that goes away must not end the others' fetches.
  ctx::Ctx c;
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
      slot = std::make_shared<FleetFlight>(s->outbound().RemoteFanOut);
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

}  // namespace quorvel::api::noc::remote
