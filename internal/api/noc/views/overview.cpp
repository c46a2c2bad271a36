// The overview reads each section on its own so that one failing table
// leaves the console a partial picture instead of none: a section holds its
// rows or the database client's error text, never both.
#include "internal/api/noc/views/overview.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/noc/host_telemetry.h"
#include "internal/api/noc/views/block_read.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/json.h"

namespace quorvel::api::noc::views {

namespace {

using Clock = std::chrono::system_clock;

// The datacenter this database considers its own is the first one recorded.
const char* const kSelectFirstDatacenter =
    "SELECT id, slug, name, status FROM datacenters ORDER BY created_at, id LIMIT 1";

// Clusters without nodes come out with zeros; the load counts only nodes in
// service (ready or draining), while the heartbeat is the newest of any.
const char* const kSummariseClusters =
    "SELECT c.id, c.slug, c.name, c.region, c.status, "
    "count(n.id) FILTER (WHERE n.status = 'ready') AS nodes_ready, "
    "count(n.id) FILTER (WHERE n.status = 'draining') AS nodes_draining, "
    "count(n.id) FILTER (WHERE n.status NOT IN ('ready', 'draining')) AS nodes_other, "
    "max(n.last_seen_at) AS last_seen, "
    "COALESCE(sum(n.vms_count) FILTER (WHERE n.status IN ('ready', 'draining')), 0) AS vms, "
    "COALESCE(sum((n.capacity->>'max_vms')::bigint) FILTER (WHERE n.status IN ('ready', 'draining')), 0) "
    "AS capacity_vms, "
    "COALESCE((SELECT count(*) FROM deployments d WHERE d.cluster_id = c.id AND d.status = 'running'), 0) "
    "AS deployments_running "
    "FROM clusters c LEFT JOIN nodes n ON n.cluster_id = c.id "
    "GROUP BY c.id ORDER BY c.slug, c.id";

// Three scalar subqueries always yield exactly one row, with zeros on empty tables, which is what
// Rows::one and the fixed row 0 in writeWorkloads rely on.
const char* const kCountWorkloads =
    "SELECT (SELECT count(*) FROM tenants) AS tenants, (SELECT count(*) FROM apps) AS apps, "
    "(SELECT count(*) FROM deployments WHERE status = 'running') AS deployments_running";
// Only statuses that occur come back as rows, so a status with no deployments is absent rather
// than zero.
const char* const kDeploymentsByStatus = "SELECT status, count(*) FROM deployments GROUP BY status ORDER BY status";
// The 24-hour window is measured against the database clock (now()), not the server's Clock::now()
// stamped into the answer.
const char* const kTasksByStatus24h =
    "SELECT status, count(*) FROM tasks WHERE created_at > now() - interval '24 hours' "
    "GROUP BY status ORDER BY status";

// The FILTER counts give one row even when there are no incidents, all zeros; a state other than
// these three is counted in none of them.
const char* const kCountIncidents =
    "SELECT count(*) FILTER (WHERE state = 'open') AS open, "
    "count(*) FILTER (WHERE state = 'acknowledged') AS acknowledged, "
    "count(*) FILTER (WHERE state = 'resolved') AS resolved FROM incidents";

// The count is column 1, which writeAlerts sums to get the total across severities.
const char* const kActiveAlertsBySeverity =
    "SELECT severity, count(*) FROM alerts WHERE state = 'active' GROUP BY severity ORDER BY severity";

// A node without a desired version has never been asked to change, so it
// cannot have drifted; one that has not reported a version yet has.
const char* const kDriftSample =
    "SELECT hostname, version_desired AS desired, version_observed AS observed FROM nodes "
    "WHERE version_desired <> '' AND version_desired <> version_observed ORDER BY hostname LIMIT 20";
// Uses the same predicate as kDriftSample, so drifted matches the hosts the sample draws from;
// unlike the sample it has no limit of 20, and hosts counts every node.
const char* const kCountDrift =
    "SELECT count(*) FILTER (WHERE version_desired <> '' AND version_desired <> version_observed) AS drifted, "
    "count(*) AS hosts FROM nodes";

// Each name must match a column alias of the query it reads, in the form db::writeFields converts
// that cell to.
constexpr db::JSONField kDatacenterFields[] = {
    {"id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"status", db::JSONForm::text},
};

// The cluster row is described in two lists, both handed to writeLabelledRows along with the
// "last_seen" column, now and nodeTTL.
constexpr db::JSONField kClusterHeadFields[] = {
    {"id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"region", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"nodes_ready", db::JSONForm::integer},
    {"nodes_draining", db::JSONForm::integer},
    {"nodes_other", db::JSONForm::integer},
    {"last_seen", db::JSONForm::timeOrNull},
};
constexpr db::JSONField kClusterLoadFields[] = {
    {"vms", db::JSONForm::integer},
    {"capacity_vms", db::JSONForm::integer},
    {"deployments_running", db::JSONForm::integer},
};

constexpr db::JSONField kDriftFields[] = {
    {"hostname", db::JSONForm::text},
    {"desired", db::JSONForm::text},
    {"observed", db::JSONForm::text},
};

// Everything the writer needs, gathered before the response starts. A BlockRead that is never
// read, such as the by-status reads after a failed workloads query, stays default-constructed.
struct Overview {
  std::string at;
  std::string controlPlaneDatacenter;
  Clock::time_point now;
  std::chrono::nanoseconds nodeTTL{};
  BlockRead datacenter, clusters, workloads, deploymentsByStatus, tasksByStatus, incidents, alerts, driftSample,
      driftCounts;
};

// The section's envelope: the data the writer gives, or the error.
template <class WriteData>
void writeSection(json::Writer& j, const std::string& at, const std::optional<std::string>& error,
                  WriteData writeData) {
  // A section holds either "error" or "data", never both, and always ends with the shared "at"
  // stamp.
  j.beginObject();
  if (error) {
    j.key("error").string(*error);
  } else {
    j.key("data");
    writeData();
  }
  j.key("at").string(at);
  j.endObject();
}

// Awaited because writeLabelledRows is a coroutine writing to the stream; no clusters gives null
// rather than an empty array.
async::Task<void> writeClusters(http::JSONStream& out, const Overview& o) {
  if (o.clusters.rows.empty()) {
    out.json().null();
    co_return;
  }
  co_await writeLabelledRows(out, o.clusters.rows, "last_seen", o.now, o.nodeTTL, kClusterHeadFields,
                             kClusterLoadFields);
}

// Row 0 is always present here, because the section is only written when the Rows::one read had no
// error.
void writeWorkloads(json::Writer& j, const Overview& o) {
  const db::Result& counts = o.workloads.rows;
  j.beginObject();
  j.key("tenants").number(counts.i64(0, "tenants"));
  j.key("apps").number(counts.i64(0, "apps"));
  j.key("deployments_running").number(counts.i64(0, "deployments_running"));
  j.key("deployments_by_status");
  writeCountsByKey(j, o.deploymentsByStatus);
  j.key("tasks_by_status_24h");
  writeCountsByKey(j, o.tasksByStatus);
  j.endObject();
}

// Sums each severity's count, e.g. rows (critical, 2) and (warning, 3) give active_total 5.
void writeAlerts(json::Writer& j, const Overview& o) {
  long long total = 0;
  for (int i = 0; i < o.alerts.rows.rows(); ++i) total += o.alerts.rows.i64(i, 1);
  j.beginObject();
  j.key("active_total").number(total);
  j.key("active_by_severity");
  writeCountsByKey(j, o.alerts);
  j.endObject();
}

// Only reached when the sample read succeeded; if the count read then failed, drifted and hosts
// fall back to 0 while the sample is still written.
void writeVersions(json::Writer& j, const Overview& o) {
  const db::Result& sample = o.driftSample.rows;
  const bool counted = !o.driftCounts.error;
  j.beginObject();
  j.key("drifted").number(counted ? o.driftCounts.rows.i64(0, "drifted") : 0);
  j.key("hosts").number(counted ? o.driftCounts.rows.i64(0, "hosts") : 0);
  j.key("sample");
  if (sample.empty()) {
    j.null();
  } else {
    j.beginArray();
    for (int i = 0; i < sample.rows(); ++i) {
      j.beginObject();
      db::writeFields(j, sample, i, kDriftFields);
      j.endObject();
    }
    j.endArray();
  }
  j.endObject();
}

// The overview comes shared: the coroutine's frame keeps it alive.
async::Task<void> writeOverview(http::JSONStream& out, std::shared_ptr<const Overview> overview) {
  // The keys are written in this order: datacenter, clusters, workloads, incidents, alerts,
  // versions.
  const Overview& o = *overview;
  json::Writer& j = out.json();
  j.beginObject();
  j.key("datacenter");
  // control_plane_datacenter comes from configuration, not from the table, and is written next to
  // the first recorded datacenter.
  writeSection(j, o.at, o.datacenter.error, [&] {
    j.beginObject();
    db::writeFields(j, o.datacenter.rows, 0, kDatacenterFields);
    j.key("control_plane_datacenter").string(o.controlPlaneDatacenter);
    j.endObject();
  });
  j.key("clusters");
  // The one section that grows with the database, written as it goes.
  j.beginObject();
  // Written inline rather than through writeSection, because the data part must co_await the
  // streaming writer and a plain lambda cannot.
  if (o.clusters.error) {
    j.key("error").string(*o.clusters.error);
  } else {
    j.key("data");
    co_await writeClusters(out, o);
  }
  j.key("at").string(o.at);
  j.endObject();
  j.key("workloads");
  writeSection(j, o.at, o.workloads.error, [&] { writeWorkloads(j, o); });
  j.key("incidents");
  writeSection(j, o.at, o.incidents.error, [&] {
    j.beginObject();
    j.key("open").number(o.incidents.rows.i64(0, "open"));
    j.key("acknowledged").number(o.incidents.rows.i64(0, "acknowledged"));
    j.key("resolved").number(o.incidents.rows.i64(0, "resolved"));
    j.endObject();
  });
  j.key("alerts");
  writeSection(j, o.at, o.alerts.error, [&] { writeAlerts(j, o); });
  j.key("versions");
  // The section's error is the sample's; a failed count on its own does not fail the section.
  writeSection(j, o.at, o.driftSample.error, [&] { writeVersions(j, o); });
  j.endObject();
}

}  // namespace

async::Task<void> handleNocOverview(Server& s, Response& w, Request& r) {
  // Shared because the write lambda and the writeOverview coroutine keep it alive past this
  // handler's own reads.
  auto o = std::make_shared<Overview>();
  o->now = Clock::now();
  // Floored to whole seconds, so 12:00:05.9 is stamped 12:00:05.
  o->at = json::formatTimeUTC(std::chrono::floor<std::chrono::seconds>(o->now));
  o->controlPlaneDatacenter = s.cfg().DatacenterID;
  o->nodeTTL = s.cfg().NodeTTL;

  // The reads run one after another on the request's context; each BlockRead records its own
  // failure, so a failed read does not stop the reads after it.
  o->datacenter = co_await readBlock(s, r.ctx, kSelectFirstDatacenter, Rows::one);
  o->clusters = co_await readBlock(s, r.ctx, kSummariseClusters);
  o->workloads = co_await readBlock(s, r.ctx, kCountWorkloads, Rows::one);
  // The by-status objects only complete a workloads section that exists.
  if (!o->workloads.error) {
    o->deploymentsByStatus = co_await readBlock(s, r.ctx, kDeploymentsByStatus);
    o->tasksByStatus = co_await readBlock(s, r.ctx, kTasksByStatus24h);
  }
  o->incidents = co_await readBlock(s, r.ctx, kCountIncidents, Rows::one);
  o->alerts = co_await readBlock(s, r.ctx, kActiveAlertsBySeverity);
  o->driftSample = co_await readBlock(s, r.ctx, kDriftSample);
  // Counted only after the sample succeeded, since the versions section is only written when the
  // sample has no error.
  if (!o->driftSample.error) o->driftCounts = co_await readBlock(s, r.ctx, kCountDrift, Rows::one);

  // The shared_ptr is captured by value, so the overview outlives this frame for as long as the
  // write needs it.
  const JSONWrite write = [o](http::JSONStream& out) { return writeOverview(out, o); };
  // The answer is 200 whatever failed; failures only appear inside their sections.
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::noc::views
