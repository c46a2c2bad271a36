// The tenant metrics view.
#include "internal/api/telemetry/me_metrics.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/array.h"
#include "internal/db/db.h"
#include "internal/http/message.h"
#include "internal/json/json.h"

namespace quorvel::api::telemetry {

namespace {

// The tenant's applications: (A) all but its managed databases (managed
// caches included), (B) its managed databases, (C) its managed caches.
const char* const kSelectTrafficApps = "SELECT id FROM apps WHERE tenant_id = $1 AND NOT is_database";
const char* const kSelectDatabaseApps = "SELECT id FROM apps WHERE tenant_id = $1 AND is_database";
const char* const kSelectCacheApps = "SELECT id FROM apps WHERE tenant_id = $1 AND is_cache";

// $1: application ids, $2: the window's start.
const char* const kSelectNewestAppSamples =
    "SELECT u.id, m.requests, m.misses, m.errors FROM unnest($1::uuid[]) AS u(id) "
    "CROSS JOIN LATERAL (SELECT requests, misses, errors FROM app_metrics "
    " WHERE app_id = u.id AND ts >= $2::timestamptz ORDER BY ts DESC LIMIT 1) m";
const char* const kSelectAppSeries =
    "SELECT app_id, floor(extract(epoch FROM ts) * 1000)::bigint, requests, errors FROM app_metrics "
    "WHERE app_id = ANY($1::uuid[]) AND ts >= $2::timestamptz ORDER BY app_id, ts";
// The VMs of the applications' deployments, each with its newest sample.
const char* const kSelectNewestVMSamples =
    "SELECT v.vm_id, v.app_id, m.vcpus, m.mem_mib, m.block_read, m.block_write, m.net_rx, m.net_tx, m.cpu_pct, "
    "m.mem_used_mib, m.disk_used_pct, coalesce(m.cache_used_memory_mib, 0), coalesce(m.cache_maxmemory_mib, 0), "
    "coalesce(m.cache_evictions, 0), coalesce(m.cache_hit_ratio, 0), coalesce(m.s3_healthy, 0) "
    "FROM (SELECT DISTINCT vm_id, app_id FROM deployments WHERE app_id = ANY($1::uuid[]) AND vm_id IS NOT NULL) v "
    "CROSS JOIN LATERAL (SELECT * FROM vm_metrics WHERE vm_id = v.vm_id AND ts >= $2::timestamptz "
    " ORDER BY ts DESC LIMIT 1) m "
    "ORDER BY v.app_id";
const char* const kSelectVMSeries =
    "SELECT vm_id, floor(extract(epoch FROM ts) * 1000)::bigint, vcpus, mem_mib, block_read, block_write, net_rx, "
    "net_tx, cpu_pct, mem_used_mib, disk_used_pct FROM vm_metrics "
    "WHERE vm_id IN (SELECT vm_id FROM deployments WHERE app_id = ANY($1::uuid[]) AND vm_id IS NOT NULL) "
    "AND ts >= $2::timestamptz ORDER BY vm_id, ts";

using Json = nlohmann::ordered_json;

// Series are written as text straight from the rows: up to 8,640 points
// per application and per VM make objects per point far too costly.
void appendInteger(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// A percentage × 100, truncated towards zero and held within the range.
std::int64_t hundredths(double pct) {
  const double v = std::trunc(pct * 100);
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The encoder's text of the value, without its line feed.
std::string encoded(const Json& value) {
  std::string out = encodeJSON(value);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Series by id. Rows come ordered by id and then time; the object's keys
// are written in byte order whatever the database's collation.
class SeriesText {
 public:
  // The list of this id, open for one more point.
  std::string& point(const std::string& id) {
    if (current_ == nullptr || currentID_ != id) {
      currentID_ = id;
      current_ = &lists_[id];
    }
    *current_ += current_->empty() ? "[[" : ",[";
    return *current_;
  }
  std::string object() const {
    std::string out = "{";
    for (const auto& [id, list] : lists_) {
      if (out.size() > 1) out += ',';
      out += encoded(Json(id));
      out += ':';
      out += list;
      out += ']';
    }
    return out + "}";
  }

 private:
  std::map<std::string, std::string> lists_;
  std::string currentID_;
  std::string* current_ = nullptr;
};

std::string idColumnArray(const db::Result& rows) {
  db::ArrayText ids;
  for (int i = 0; i < rows.rows(); ++i) ids.add(std::string_view(rows.str(i, 0)));
  return *ids.param().value();
}

}  // namespace

async::Task<void> handleMeMetrics(Server& s, http::Response& w, http::Request& r) {
  const model::Tenant t = tenantFrom(r);
  const ctx::Ctx c = r.ctx;
  std::string body;
  try {
    const db::Params tenant{t.ID};
    const db::Result trafficApps = co_await s.pool().exec(c, kSelectTrafficApps, tenant);
    const db::Result databaseApps = co_await s.pool().exec(c, kSelectDatabaseApps, tenant);
    const db::Result cacheApps = co_await s.pool().exec(c, kSelectCacheApps, tenant);
    const auto since = std::chrono::system_clock::now() -
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(s.cfg().MetricsRetention);
    const std::string windowStart = json::formatTimeUTC(since);

    db::ArrayText vmApps;
    for (const db::Result* list : {&trafficApps, &databaseApps, &cacheApps}) {
      for (int i = 0; i < list->rows(); ++i) vmApps.add(std::string_view(list->str(i, 0)));
    }
    const db::Params trafficParams{idColumnArray(trafficApps), windowStart};
    const db::Params vmParams{vmApps.param(), windowStart};

    const db::Result newestApps = co_await s.pool().exec(c, kSelectNewestAppSamples, trafficParams);
    std::map<std::string, Json> apps;
    for (int i = 0; i < newestApps.rows(); ++i) {
      apps[newestApps.str(i, 0)] = Json{{"requests", newestApps.i64(i, 1)},
                                        {"misses", newestApps.i64(i, 2)},
                                        {"errors", newestApps.i64(i, 3)},
                                        {"lat_sum_ms", 0},
                                        {"lat_count", 0}};
    }

    const db::Result appSeries = co_await s.pool().exec(c, kSelectAppSeries, trafficParams);
    SeriesText series;
    for (int i = 0; i < appSeries.rows(); ++i) {
      std::string& out = series.point(appSeries.str(i, 0));
      for (int col = 1; col <= 3; ++col) {
        if (col > 1) out += ',';
        appendInteger(out, appSeries.i64(i, col));
      }
      out += ']';
    }

    const db::Result newestVMs = co_await s.pool().exec(c, kSelectNewestVMSamples, vmParams);
    std::map<std::string, Json> vms;
    for (int i = 0; i < newestVMs.rows(); ++i) {
      vms[newestVMs.str(i, 0)] = Json{{"app_id", newestVMs.str(i, 1)},
                                      {"vcpus", newestVMs.i64(i, 2)},
                                      {"mem_mib", newestVMs.i64(i, 3)},
                                      {"block_read", newestVMs.i64(i, 4)},
                                      {"block_write", newestVMs.i64(i, 5)},
                                      {"net_rx", newestVMs.i64(i, 6)},
                                      {"net_tx", newestVMs.i64(i, 7)},
                                      {"cpu_pct", newestVMs.f64(i, 8)},
                                      {"mem_used_mib", newestVMs.i64(i, 9)},
                                      {"disk_used_pct", newestVMs.f64(i, 10)},
                                      {"cache_used_memory_mib", newestVMs.i64(i, 11)},
                                      {"cache_maxmemory_mib", newestVMs.i64(i, 12)},
                                      {"cache_evictions", newestVMs.i64(i, 13)},
                                      {"cache_hit_ratio", newestVMs.f64(i, 14)},
                                      {"s3_healthy", newestVMs.i64(i, 15)}};
    }

    const db::Result vmSeries = co_await s.pool().exec(c, kSelectVMSeries, vmParams);
    SeriesText vmSeriesText;
    for (int i = 0; i < vmSeries.rows(); ++i) {
      std::string& out = vmSeriesText.point(vmSeries.str(i, 0));
      for (int col = 1; col <= 10; ++col) {
        if (col > 1) out += ',';
        if (col == 8 || col == 10) {
          appendInteger(out, hundredths(vmSeries.f64(i, col)));
        } else {
          appendInteger(out, vmSeries.i64(i, col));
        }
      }
      out += ']';
    }

    Json appsObject = Json::object();
    for (auto& [id, m] : apps) appsObject[id] = std::move(m);
    Json vmsObject = Json::object();
    for (auto& [id, m] : vms) vmsObject[id] = std::move(m);
    // The four keys in byte order, as every map of an answer is written.
    body = "{\"apps\":" + encoded(appsObject) + ",\"series\":" + series.object() +
           ",\"vm_series\":" + vmSeriesText.object() + ",\"vms\":" + encoded(vmsObject) + "}\n";
  } catch (const std::exception& e) {
    co_return writeErrStatus(w, e);
  }
  w.headers.set("Content-Type", kContentTypeJSON);
  w.status = 200;
  w.body = std::move(body);
}

}  // namespace quorvel::api::telemetry
