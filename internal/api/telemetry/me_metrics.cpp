// The tenant metrics view.
#include "internal/api/telemetry/me_metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/array.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/http/message.h"
#include "internal/json/json.h"
#include "internal/json/writer.h"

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
// The series come unordered: sorting a day of samples in the database
// spills to disk, while the rows are put in order here at little cost.
const char* const kSelectAppSeries =
    "SELECT app_id, floor(extract(epoch FROM ts) * 1000)::bigint AS ms, requests, errors FROM app_metrics "
    "WHERE app_id = ANY($1::uuid[]) AND ts >= $2::timestamptz";
// The VMs of the applications' deployments, each with its newest sample.
const char* const kSelectNewestVMSamples =
    "SELECT v.vm_id, v.app_id, m.vcpus, m.mem_mib, m.block_read, m.block_write, m.net_rx, m.net_tx, m.cpu_pct, "
    "m.mem_used_mib, m.disk_used_pct, coalesce(m.cache_used_memory_mib, 0) AS cache_used_memory_mib, "
    "coalesce(m.cache_maxmemory_mib, 0) AS cache_maxmemory_mib, coalesce(m.cache_evictions, 0) AS cache_evictions, "
    "coalesce(m.cache_hit_ratio, 0) AS cache_hit_ratio, coalesce(m.s3_healthy, 0) AS s3_healthy "
    "FROM (SELECT DISTINCT vm_id, app_id FROM deployments WHERE app_id = ANY($1::uuid[]) AND vm_id IS NOT NULL) v "
    "CROSS JOIN LATERAL (SELECT * FROM vm_metrics WHERE vm_id = v.vm_id AND ts >= $2::timestamptz "
    " ORDER BY ts DESC LIMIT 1) m "
    "ORDER BY v.app_id";
const char* const kSelectVMSeries =
    "SELECT vm_id, floor(extract(epoch FROM ts) * 1000)::bigint AS ms, vcpus, mem_mib, block_read, block_write, "
    "net_rx, net_tx, cpu_pct, mem_used_mib, disk_used_pct FROM vm_metrics "
    "WHERE vm_id IN (SELECT vm_id FROM deployments WHERE app_id = ANY($1::uuid[]) AND vm_id IS NOT NULL) "
    "AND ts >= $2::timestamptz";

// A percentage × 100, truncated towards zero and held within the range.
std::int64_t hundredths(double pct) {
  const double v = std::trunc(pct * 100);
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The rows of one id: positions [begin, end) of an order of rows.
struct Run {
  std::string_view id;
  int begin;
  int end;
};

// Rows in the order the answer lists them: by id (column idColumn) in byte
// order, as every map of an answer is written whatever the database's
// collation, then by time (column timeColumn, when there is one: >= 0),
// else as they came. Each id's rows form one run.
struct Ordered {
  std::vector<int> rows;
  std::vector<Run> runs;
};

Ordered ordered(const db::Result& result, int idColumn, int timeColumn) {
  const bool byTime = timeColumn >= 0;
  const int n = result.rows();
  Ordered out;
  out.rows.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.rows[static_cast<std::size_t>(i)] = i;
  std::vector<std::int64_t> at;
  if (byTime) {
    at.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) at[static_cast<std::size_t>(i)] = result.i64(i, timeColumn);
  }
  std::stable_sort(out.rows.begin(), out.rows.end(), [&](int a, int b) {
    const std::string_view ia = result.view(a, idColumn);
    const std::string_view ib = result.view(b, idColumn);
    if (ia != ib) return ia < ib;
    return byTime && at[static_cast<std::size_t>(a)] < at[static_cast<std::size_t>(b)];
  });
  for (int pos = 0; pos < n; ++pos) {
    const std::string_view id = result.view(out.rows[static_cast<std::size_t>(pos)], idColumn);
    if (out.runs.empty() || out.runs.back().id != id) out.runs.push_back({id, pos, pos});
    out.runs.back().end = pos + 1;
  }
  return out;
}

// The row of each id that an assignment into a map, row after row, would
// leave: its last.
std::vector<int> lastOfEach(const db::Result& result, int idColumn) {
  const Ordered o = ordered(result, idColumn, -1);
  std::vector<int> out;
  out.reserve(o.runs.size());
  for (const Run& run : o.runs) out.push_back(o.rows[static_cast<std::size_t>(run.end - 1)]);
  return out;
}

// The newest VM sample as the answer shows it; the five cache and storage
// columns come as 0 for NULL from the statement.
constexpr db::JSONField kNewestVM[] = {
    {"app_id", db::JSONForm::text},
    {"vcpus", db::JSONForm::integer},
    {"mem_mib", db::JSONForm::integer},
    {"block_read", db::JSONForm::integer},
    {"block_write", db::JSONForm::integer},
    {"net_rx", db::JSONForm::integer},
    {"net_tx", db::JSONForm::integer},
    {"cpu_pct", db::JSONForm::number},
    {"mem_used_mib", db::JSONForm::integer},
    {"disk_used_pct", db::JSONForm::number},
    {"cache_used_memory_mib", db::JSONForm::integer},
    {"cache_maxmemory_mib", db::JSONForm::integer},
    {"cache_evictions", db::JSONForm::integer},
    {"cache_hit_ratio", db::JSONForm::number},
    {"s3_healthy", db::JSONForm::integer},
};

// The four result sets of the view, held until the answer is written.
struct View {
  db::Result newestApps;
  db::Result appSeries;
  db::Result newestVMs;
  db::Result vmSeries;
};

// The answer, written from the rows as it goes: up to 8,640 points per
// application and per VM make a tree of them far too costly. The four keys
// in byte order, as every map of an answer is written.
async::Task<void> writeView(http::JSONStream& stream, const View& view) {
  json::Writer& out = stream.json();
  out.beginObject();

  out.key("apps").beginObject();
  const db::Result& newestApps = view.newestApps;
  const int newestApp = newestApps.column("id");
  const int newestRequests = newestApps.column("requests");
  const int newestMisses = newestApps.column("misses");
  const int newestErrors = newestApps.column("errors");
  for (const int i : lastOfEach(newestApps, newestApp)) {
    out.key(newestApps.view(i, newestApp)).beginObject();
    out.key("requests").number(newestApps.i64(i, newestRequests));
    out.key("misses").number(newestApps.i64(i, newestMisses));
    out.key("errors").number(newestApps.i64(i, newestErrors));
    out.key("lat_sum_ms").number(0);
    out.key("lat_count").number(0);
    out.endObject();
  }
  out.endObject();

  // [ms, requests, errors] per sample.
  out.key("series").beginObject();
  const db::Result& apps = view.appSeries;
  const int appMs = apps.column("ms");
  const int appRequests = apps.column("requests");
  const int appErrors = apps.column("errors");
  const Ordered appRows = ordered(apps, apps.column("app_id"), appMs);
  for (const Run& app : appRows.runs) {
    out.key(app.id).beginArray();
    for (int pos = app.begin; pos < app.end; ++pos) {
      const int i = appRows.rows[static_cast<std::size_t>(pos)];
      out.beginArray().number(apps.i64(i, appMs)).number(apps.i64(i, appRequests)).number(apps.i64(i, appErrors));
      out.endArray();
      if (stream.full()) co_await stream.flush();
    }
    out.endArray();
  }
  out.endObject();

  // Ten integers per sample, the two percentages × 100.
  out.key("vm_series").beginObject();
  const db::Result& vms = view.vmSeries;
  const int vmMs = vms.column("ms");
  const int cpuPct = vms.column("cpu_pct");
  const int diskUsedPct = vms.column("disk_used_pct");
  const int point[] = {vmMs,
                       vms.column("vcpus"),
                       vms.column("mem_mib"),
                       vms.column("block_read"),
                       vms.column("block_write"),
                       vms.column("net_rx"),
                       vms.column("net_tx"),
                       cpuPct,
                       vms.column("mem_used_mib"),
                       diskUsedPct};
  const Ordered vmRows = ordered(vms, vms.column("vm_id"), vmMs);
  for (const Run& vm : vmRows.runs) {
    out.key(vm.id).beginArray();
    for (int pos = vm.begin; pos < vm.end; ++pos) {
      const int i = vmRows.rows[static_cast<std::size_t>(pos)];
      out.beginArray();
      for (const int col : point) {
        out.number(col == cpuPct || col == diskUsedPct ? hundredths(vms.f64(i, col)) : vms.i64(i, col));
      }
      out.endArray();
      if (stream.full()) co_await stream.flush();
    }
    out.endArray();
  }
  out.endObject();

  out.key("vms").beginObject();
  const int newestVM = view.newestVMs.column("vm_id");
  for (const int i : lastOfEach(view.newestVMs, newestVM)) {
    out.key(view.newestVMs.view(i, newestVM)).beginObject();
    db::writeFields(out, view.newestVMs, i, kNewestVM);
    out.endObject();
  }
  out.endObject();

  out.endObject();
}

std::string idColumnArray(const db::Result& rows) {
  db::ArrayText ids;
  for (int i = 0; i < rows.rows(); ++i) ids.add(rows.view(i, 0));
  return *ids.param().value();
}

}  // namespace

async::Task<void> handleMeMetrics(Server& s, http::Response& w, http::Request& r) {
  const model::Tenant t = tenantFrom(r);
  const ctx::Ctx c = r.ctx;
  const db::Params tenant{t.ID};
  const db::Result trafficApps = co_await s.pool().exec(c, kSelectTrafficApps, tenant);
  const db::Result databaseApps = co_await s.pool().exec(c, kSelectDatabaseApps, tenant);
  const db::Result cacheApps = co_await s.pool().exec(c, kSelectCacheApps, tenant);
  const auto since = std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(s.cfg().MetricsRetention);
  const std::string windowStart = json::formatTimeUTC(since);

  db::ArrayText vmApps;
  for (const db::Result* list : {&trafficApps, &databaseApps, &cacheApps}) {
    for (int i = 0; i < list->rows(); ++i) vmApps.add(list->view(i, 0));
  }
  const db::Params trafficParams{idColumnArray(trafficApps), windowStart};
  const db::Params vmParams{vmApps.param(), windowStart};

  auto view = std::make_shared<View>();
  view->newestApps = co_await s.pool().exec(c, kSelectNewestAppSamples, trafficParams);
  view->appSeries = co_await s.pool().exec(c, kSelectAppSeries, trafficParams);
  view->newestVMs = co_await s.pool().exec(c, kSelectNewestVMSamples, vmParams);
  view->vmSeries = co_await s.pool().exec(c, kSelectVMSeries, vmParams);

  const JSONWrite write = [view = std::shared_ptr<const View>(std::move(view))](http::JSONStream& out) {
    return writeView(out, *view);
  };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::telemetry
