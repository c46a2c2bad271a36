// Times the fleet fan-out over 1, 10 and 50 connected datacenters whose
// control planes (FakeRemotes on 127.0.0.1) each answer after 2 seconds:
// the fetches run side by side on the caller's event loop, so every figure
// should stay near 2 s whatever the number. Sourced through
// scripts/bench.d/remote_fleets.sh:
//   remote_fleets_bench "<conninfo of an admin database>"
// The database it makes is dropped at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/api/noc/remote/fleet_fanout.h"
#include "internal/api/request_context.h"
#include "internal/api/server.h"
#include "internal/async/async.h"
#include "internal/auth/tokens.h"
#include "internal/config/config.h"
#include "internal/crypto/envelope.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "tests/support/bench_database.h"
#include "tests/support/fake_remote.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each datacenter count is timed this many times. With 3 runs the sorted timings hold the min at
// index 0, the median at index 1 and the max at index 2.
constexpr int kRuns = 3;
// Passed in as QUORVEL_MASTER_KEY so the server gets a credential envelope; the same envelope
// seals the token below and opens it again when the fan-out resolves each connection.
constexpr const char* kMasterKey = "bench-master-key-0123456789abcde";

// Blocks until the statement has finished, so each row exists before the next insert refers to it.
void exec(db::Pool& pool, const std::string& sql, const db::Params& params) {
  async::runBlocking(pool.exec(ctx::Context::background(), sql, params));
}

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runOnBenchDatabase(argc, argv, "remote fleets bench", [](const db::PoolPtr& pool) {
    // Only the master key is answered; every other key reads as unset, so the rest of the config
    // comes from its defaults.
    config::Config cfg = config::FromEnv([](const std::string& k) -> std::optional<std::string> {
      if (k == "QUORVEL_MASTER_KEY") return std::string(kMasterKey);
      return std::nullopt;
    });
    // The logger drops every line, so the printed timings are the only output.
    auto server = api::Server::New(pool, std::make_shared<log::Logger>([](std::string_view) {}), cfg);
    // Sealed once, and the same ciphertext is stored for all 50 control planes; a sealing failure
    // throws before any row is written.
    const crypto::Result<std::string> sealed = server->envelope()->WrapValue(ctx::Context::background(), "bench-token");
    if (sealed.err) throw std::runtime_error("cannot seal the bench token");

    // Rows and fakes are made for the largest count up front, and the 1- and 10-datacenter runs
    // use a prefix of them.
    constexpr int kMost = 50;
    std::vector<std::unique_ptr<testing::FakeRemote>> remotes;
    std::vector<std::string> ids, slugs;
    testing::FakeAnswer slow = testing::FakeAnswer::standard(
        200, R"({"health":"healthy","datacenters":[{"id":"d"}],"attention":[{"id":"a","severity":"info"}],)"
             R"("rollouts_in_flight":[]})");
    // With a 2 s delay, fetching 50 remotes one after another would take about 100 s, while
    // concurrent fetches stay near 2 s.
    slow.delay = 2s;
    for (int i = 0; i < kMost; ++i) {
      remotes.push_back(std::make_unique<testing::FakeRemote>());
      remotes.back()->on("GET", "/v1/noc/fleet", slow);
      ids.push_back(auth::newUUID());
      slugs.push_back("bench-" + std::to_string(i));
      const std::string plane = auth::newUUID();
      exec(*pool, "INSERT INTO datacenters (id, slug, name) VALUES ($1, $2, $2)", {ids.back(), slugs.back()});
      // A JSON array holding one URL, the fake's own base, stored through the $3::jsonb cast.
      const std::string endpoints = "[\"" + remotes.back()->base() + "\"]";
      exec(*pool, "INSERT INTO control_planes (id, datacenter_id, endpoints) VALUES ($1, $2, $3::jsonb)",
           {plane, ids.back(), endpoints});
      exec(*pool, "INSERT INTO control_plane_credentials (control_plane_id, token_ciphertext) VALUES ($1, $2)",
           {plane, sealed.value});
    }

    std::printf("fetchRemoteFleets: connected datacenters each answering after 2 s (%d runs each)\n", kRuns);
    for (int n : {1, 10, 50}) {
      // The first n ids and slugs, kept paired by index.
      const std::vector<std::string> someIDs(ids.begin(), ids.begin() + n), someSlugs(slugs.begin(), slugs.begin() + n);
      std::vector<double> ms;
      for (int run = 0; run < kRuns; ++run) {
        http::Request r;
        r.ctx = ctx::Context::background();
        api::withOperator(r, model::operatorIdentity{auth::newUUID(), "bench@example.com", "Bench", "observer"});
        const auto start = Clock::now();
        // The timing covers only the fan-out call. The dereferenced result is a collection of (id,
        // result) entries.
        auto got = *async::runBlocking(api::noc::remote::fetchRemoteFleets(*server, r, someIDs, someSlugs));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        int failed = 0;
        // An entry counts as failed when its Err text is non-empty.
        for (const auto& [id, result] : got) failed += result.Err.empty() ? 0 : 1;
        // A short result or any failed entry throws, so a fast time caused by errors is never
        // printed.
        if (static_cast<int>(got.size()) != n || failed > 0) {
          throw std::runtime_error(std::to_string(got.size()) + " entries, " + std::to_string(failed) + " failed");
        }
      }
      // After sorting, front() is the min, size()/2 the median and back() the max.
      std::sort(ms.begin(), ms.end());
      std::printf("  %2d datacenters: min %7.1f  median %7.1f  max %7.1f ms\n", n, ms.front(), ms[ms.size() / 2],
                  ms.back());
    }
    // The server is released before the callback returns.
    server.reset();
  });
}
