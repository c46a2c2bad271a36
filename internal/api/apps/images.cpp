// Image history of applications.
#include "internal/api/apps/images.h"


#include "internal/api/registry/images.h"
#include "internal/api/registry/registries.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"

namespace quorvel::api::apps {

namespace {

const char* const kSelectHistoryApp = "SELECT 1 FROM apps WHERE id = $1 AND tenant_id = $2 AND NOT is_database";
// The history shows whole seconds (2025-03-01T09:05:00Z). The cut time has
// a name of its own: named created_at, it would be what ORDER BY sorts on,
// and entries of one second would lose their order.
const char* const kListAppImages =
    "SELECT image, date_trunc('second', created_at) AS created_second FROM app_images WHERE app_id = $1 "
    "ORDER BY created_at DESC";
constexpr db::JSONField kAppImageRecord[] = {
    {"image", db::JSONForm::text},
    {"created_at", "created_second", db::JSONForm::time},
};
const char* const kInsertAppImage =
    "INSERT INTO app_images (id, app_id, image) VALUES ($1, $2, $3) ON CONFLICT (app_id, image) DO NOTHING";
// Keeps the current image and the newest others, $2 entries in all. Ranking
// only the others means the current image is never the one pushed out, even
// when it is the oldest entry.
const char* const kTrimAppImages = R"SQL(
WITH current_image AS (
  SELECT image FROM apps WHERE id = $1
), room AS (
  SELECT GREATEST(0, $2::int - CASE WHEN EXISTS (
    SELECT 1 FROM app_images ai, current_image c WHERE ai.app_id = $1 AND ai.image = c.image
  ) THEN 1 ELSE 0 END) AS n
), ranked AS (
  SELECT ai.id, row_number() OVER (ORDER BY ai.created_at DESC) AS rank
  FROM app_images ai
  WHERE ai.app_id = $1 AND ai.image IS DISTINCT FROM (SELECT image FROM current_image)
), removed AS (
  DELETE FROM app_images d USING ranked, room
  WHERE d.id = ranked.id AND ranked.rank > room.n
  RETURNING d.image, d.created_at
)
SELECT image FROM removed ORDER BY created_at)SQL";

async::Task<bool> historyAppOf(Server& s, Request& r, std::string appID);

}  // namespace

async::Task<void> handleListAppImages(Server& s, Response& w, Request& r) {
  const std::string appID = requirePathUUID(r, "id", "invalid app id");
  if (!co_await historyAppOf(s, r, appID)) co_return writeErr(w, 404, "app not found");
  const db::Params params{appID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListAppImages, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kAppImageRecord);
}

async::Task<void> handleAddAppImage(Server& s, Response& w, Request& r) {
  const std::string appID = requirePathUUID(r, "id", "invalid app id");
  std::string image;
  JsonRecord body;
  body.field("image", &image);
  co_await requireJSON(r, body);
  if (std::string invalid = co_await registry::validateAppImageRef(s.cfg(), image); !invalid.empty()) {
    co_return writeErr(w, 400, invalid);
  }
  if (!co_await historyAppOf(s, r, appID)) co_return writeErr(w, 404, "app not found");
  std::vector<std::string> evicted = co_await addAppImageEvicting(s, r.ctx, image, appID);
  // Every image the trim removed loses its registry tag, before the answer.
  for (const std::string& gone : evicted) co_await registry::cleanupRegistryImage(s, r, gone, appID);
  writeJSON(w, 200,
            nlohmann::ordered_json{{"image", image},
                                   {"evicted", evicted.empty() ? std::string() : evicted.front()},
                                   {"max", kAppImageHistoryMax}});
}

async::Task<std::string> addAppImage(Server& s, ctx::Ctx c, std::string image, std::string appID) {
  std::vector<std::string> evicted = co_await addAppImageEvicting(s, c, image, appID);
  co_return evicted.empty() ? std::string() : evicted.front();
}

async::Task<std::vector<std::string>> addAppImageEvicting(Server& s, ctx::Ctx c, std::string image, std::string appID) {
  const db::Params entry{auth::newUUID(), appID, image};
  co_await s.pool().exec(c, kInsertAppImage, entry);
  const db::Params trim{appID, kAppImageHistoryMax};
  db::Result removed = co_await s.pool().exec(c, kTrimAppImages, trim);
  std::vector<std::string> evicted;
  for (int i = 0; i < removed.rows(); ++i) evicted.push_back(removed.str(i, 0));
  co_return evicted;
}

namespace {

// Whether the application belongs to the calling tenant and is not a managed
// database's; a failed lookup counts as none.
async::Task<bool> historyAppOf(Server& s, Request& r, std::string appID) {
  try {
    const db::Params params{appID, tenantFrom(r).ID};
    db::Result row = co_await s.pool().exec(r.ctx, kSelectHistoryApp, params);
    co_return row.rows() > 0;
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "image history: application lookup");
    // The callers answer 404 for any failure: the history is shown and
    // changed only for an application known to be the tenant's.
    co_return false;
  }
}

}  // namespace

}  // namespace quorvel::api::apps
