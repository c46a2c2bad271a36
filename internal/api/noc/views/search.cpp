// The operator's text goes to the database as it was typed, bound as a
// parameter: "%" and "_" in it act as LIKE wildcards, which operators use
// to search by shape ("web-_" or "eu%db").
#include "internal/api/noc/views/search.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "internal/api/noc/views/block_read.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/http/message.h"
#include "internal/text/go_text.h"

namespace quorvel::api::noc::views {

namespace {

// Every search yields the same seven texts: id, label, detail, then the
// datacenter's slug and id and the cluster's slug and id ("" for none),
// named as the result's members.
const char* const kSearchHosts =
    "SELECT n.id, n.hostname AS label, n.status AS detail, COALESCE(d.slug, '') AS datacenter, "
    "COALESCE(d.id::text, '') AS datacenter_id, COALESCE(c.slug, '') AS cluster, "
    "COALESCE(c.id::text, '') AS cluster_id "
    "FROM nodes n LEFT JOIN clusters c ON c.id = n.cluster_id LEFT JOIN datacenters d ON d.id = c.datacenter_id "
    "WHERE n.hostname ILIKE '%' || $1 || '%' ORDER BY n.hostname LIMIT 5";
// The limit applies to the matching applications before anything is joined
// to them. Hidden applications of managed services are found too.
const char* const kSearchApps =
    "WITH found AS (SELECT id, slug, cluster_id FROM apps "
    " WHERE slug ILIKE '%' || $1 || '%' OR name ILIKE '%' || $1 || '%' LIMIT 5) "
    "SELECT f.id, f.slug AS label, "
    "COALESCE((SELECT status FROM deployments WHERE app_id = f.id ORDER BY created_at DESC LIMIT 1), '') AS detail, "
    "COALESCE(d.slug, '') AS datacenter, COALESCE(d.id::text, '') AS datacenter_id, "
    "COALESCE(c.slug, '') AS cluster, COALESCE(c.id::text, '') AS cluster_id "
    "FROM found f LEFT JOIN clusters c ON c.id = f.cluster_id LEFT JOIN datacenters d ON d.id = c.datacenter_id";
const char* const kSearchAlerts =
    "SELECT a.fingerprint AS id, a.title AS label, a.severity AS detail, d.slug AS datacenter, "
    "d.id AS datacenter_id, COALESCE(c.slug, '') AS cluster, COALESCE(c.id::text, '') AS cluster_id "
    "FROM alerts a JOIN datacenters d ON d.id = a.datacenter_id LEFT JOIN clusters c ON c.id = a.cluster_id "
    "WHERE a.state = 'active' AND (a.title ILIKE '%' || $1 || '%' OR a.fingerprint ILIKE '%' || $1 || '%') "
    "ORDER BY a.last_seen_at DESC LIMIT 5";
const char* const kSearchClusters =
    "SELECT c.id, c.slug AS label, '' AS detail, d.slug AS datacenter, d.id AS datacenter_id, "
    "c.slug AS cluster, c.id AS cluster_id "
    "FROM clusters c JOIN datacenters d ON d.id = c.datacenter_id WHERE c.slug ILIKE '%' || $1 || '%' LIMIT 5";

struct Search {
  const char* kind;
  const char* sql;
};
// The answer lists the kinds in this order.
const std::array<Search, 4> kSearches{{
    {"host", kSearchHosts},
    {"app", kSearchApps},
    {"alert", kSearchAlerts},
    {"cluster", kSearchClusters},
}};

constexpr db::JSONField kResultFields[] = {
    {"id", db::JSONForm::text},         {"label", db::JSONForm::text},         {"detail", db::JSONForm::text},
    {"datacenter", db::JSONForm::text}, {"datacenter_id", db::JSONForm::text}, {"cluster", db::JSONForm::text},
    {"cluster_id", db::JSONForm::text},
};

using Found = std::array<db::Result, kSearches.size()>;

async::Task<void> writeResults(http::JSONStream& out, std::shared_ptr<const Found> found) {
  json::Writer& j = out.json();
  j.beginArray();
  for (std::size_t k = 0; k < kSearches.size(); ++k) {
    const db::Result& rows = (*found)[k];
    for (int i = 0; i < rows.rows(); ++i) {
      j.beginObject();
      j.key("kind").string(kSearches[k].kind);
      db::writeFields(j, rows, i, kResultFields);
      j.endObject();
    }
  }
  j.endArray();
  co_return;
}

}  // namespace

async::Task<void> handleNocSearch(Server& s, Response& w, Request& r) {
  const std::string q(text::goTrimSpace(r.query("q")));
  if (q.size() < 2 || q.size() > 100) throw ClientError(400, "q must be 2..100 chars");
  const db::Params params{q};
  auto found = std::make_shared<Found>();
  for (std::size_t k = 0; k < kSearches.size(); ++k) {
    // A search that fails contributes nothing; the others still answer.
    BlockRead read = co_await readBlock(s, r.ctx, kSearches[k].sql, params);
    if (read.ok()) (*found)[k] = std::move(read.rows);
  }
  const JSONWrite write = [found](http::JSONStream& out) { return writeResults(out, found); };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::noc::views
