// Image history of applications.
#include "internal/api/app_images.h"

#include "internal/auth/tokens.h"

namespace quorvel::api {

namespace {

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
SELECT image FROM removed ORDER BY created_at LIMIT 1)SQL";

}  // namespace

async::Task<std::string> addAppImage(Server& s, ctx::Ctx c, std::string image, std::string appID) {
  const db::Params entry{auth::newUUID(), appID, image};
  co_await s.pool().exec(c, kInsertAppImage, entry);
  const db::Params trim{appID, kAppImageHistoryMax};
  db::Result removed = co_await s.pool().exec(c, kTrimAppImages, trim);
  co_return removed.empty() ? std::string() : removed.str(0, 0);
}

}  // namespace quorvel::api
