#pragma once
// A Server on a fresh, migrated database with its three multiplexers filled
// by the real route table; requests go through them in-process.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/router.h"
#include "internal/async/async.h"
#include "internal/api/server.h"
#include "internal/config/config.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/http/mux.h"
#include "internal/log/logger.h"
#include "tests/support/collected_body.h"
#include "tests/support/pg.h"

namespace quorvel::testroutes {

// One database shared by several servers (environments) in a test.
struct Database {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool;
  Database() {
    pool = db::Connect(ctx::Context::background(), tdb.url());
  }
  ~Database() { pool->close(); }
};

struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote = "192.0.2.1:40000";
  std::string host = "localhost";
  ctx::Ctx ctx{};  // the request's context; background when null
};

class Harness {
 public:
  // env: environment variables for the configuration (QUORVEL_ENV, GATEWAY_TOKEN, ...);
  // logSink receives the server's structured log lines.
  // outbound: the server's peers and outbound limits.
  Harness(db::PoolPtr pool, std::map<std::string, std::string> env,
          log::Logger::Sink logSink = [](std::string_view) {}, config::Outbound outbound = {}) {
    config::Config cfg = config::FromEnv([env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    server = api::Server::New(std::move(pool), std::make_shared<log::Logger>(std::move(logSink)), cfg,
                              std::move(outbound));
    server->Routes(pub, internal);
    server->NocRoutes(noc);
  }

  http::ServeMux& mux(api::Listener l) {
    return l == api::Listener::Public ? pub : l == api::Listener::Internal ? internal : noc;
  }
  http::ServeMux& mux(const std::string& listener) {
    return listener == "public" ? pub : listener == "internal" ? internal : noc;
  }

  http::Response call(http::ServeMux& m, const Call& c) {
    http::Request r;
    r.method = c.method;
    // A query in the path goes where the transport would put it.
    const auto query = c.path.find('?');
    r.path = c.path.substr(0, query);
    r.rawPath = r.path;
    r.rawQuery = query == std::string::npos ? "" : c.path.substr(query + 1);
    r.target = c.path;
    r.host = c.host;
    r.remoteAddr = c.remote;
    r.setBody(c.body);
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    r.ctx = c.ctx ? c.ctx : ctx::Context::background();
    http::Response w;
    async::runBlocking(m.serve(w, r));
    // A streamed answer is read as the transport would send it, so tests see
    // its bytes in the body whichever way the handler answered.
    if (w.stream) {
      testsupport::CollectedBody body;
      async::runBlocking(w.stream(body));
      w.body = body.text();
      w.stream = nullptr;
    }
    return w;
  }

  std::shared_ptr<api::Server> server;
  http::ServeMux pub, internal, noc;
};

// A statement run to completion on the calling thread, for fixtures.
inline db::Result execBlocking(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
  return async::runBlocking(pool.exec(ctx::Context::background(), sql, params));
}
inline db::Result queryRowBlocking(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
  return async::runBlocking(pool.queryRow(ctx::Context::background(), sql, params));
}

// {"error":"<message>"} as writeErr writes it.
inline std::string errBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

}  // namespace quorvel::testroutes
