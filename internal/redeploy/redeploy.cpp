#include "internal/redeploy/redeploy.h"

#include "internal/auth/tokens.h"

namespace quorvel::redeploy {

namespace {

// Taken before the insert, in the same transaction: a second call for the
// same old deployment waits here until the first has committed, and its
// insert (a statement of its own, with a fresh snapshot) then sees the
// replacement the first one made. The lock does not conflict with the key
// share that rows referencing the deployment take.
const char* const kLockOldDeployment = "SELECT 1 FROM deployments WHERE id = $1 FOR NO KEY UPDATE";

// One statement: the old deployment must be running; no replacement of it
// may be live or have failed within the last 60 seconds; the revision is
// that of the newest live replacement of the same application whose
// revision still has a member on its way up, else a fresh one.
const char* const kInsertReplacement =
    "INSERT INTO deployments (id, app_id, tenant_id, image, status, replacement_of, volume_id, source_kind, "
    "source_ref, memory_mib, vcpus, replica_index, revision_id) "
    "SELECT $1, o.app_id, o.tenant_id, a.image, 'pending', o.id, o.volume_id, o.source_kind, o.source_ref, "
    "a.memory_mib, a.vcpus, o.replica_index, "
    "COALESCE((SELECT r.revision_id FROM deployments r JOIN deployments ro ON ro.id = r.replacement_of "
    "  WHERE r.app_id = o.app_id AND ro.app_id = o.app_id AND r.revision_id IS NOT NULL "
    "  AND r.status IN ('pending', 'scheduled', 'booting', 'running') "
    "  AND EXISTS (SELECT 1 FROM deployments m WHERE m.app_id = r.app_id AND m.revision_id = r.revision_id "
    "    AND m.status IN ('pending', 'scheduled', 'booting')) "
    "  ORDER BY r.created_at DESC LIMIT 1), gen_random_uuid()) "
    "FROM deployments o JOIN apps a ON a.id = o.app_id "
    "WHERE o.id = $2 AND o.status = 'running' "
    "AND NOT EXISTS (SELECT 1 FROM deployments x WHERE x.replacement_of = o.id "
    "  AND (x.status IN ('pending', 'scheduled', 'booting', 'running') "
    "  OR (x.status = 'failed' AND x.updated_at > now() - interval '60 seconds'))) "
    "RETURNING id";

const char* const kSelectHasVolume = "SELECT volume_id IS NOT NULL FROM deployments WHERE id = $1";
const char* const kStopVolumeHolder =
    "UPDATE deployments SET status = 'stopping', updated_at = now() WHERE id = $1 AND status = 'running'";

}  // namespace

async::Task<Replacement> CreateReplacement(ctx::Ctx c, db::Pool& pool, std::string oldID) {
  const std::string newID = auth::newUUID();
  const Replacement nothing;
  {
    db::Tx tx = co_await pool.begin(c);
    const db::Params lockParams{oldID};
    db::Result locked = co_await tx.exec(kLockOldDeployment, lockParams);
    if (locked.empty()) co_return nothing;
    const db::Params params{newID, oldID};
    db::Result inserted = co_await tx.exec(kInsertReplacement, params);
    if (inserted.empty()) co_return nothing;
    co_await tx.commit();
  }

  bool hasVolume = false;
  try {
    const db::Params params{oldID};
    db::Result res = co_await pool.exec(c, kSelectHasVolume, params);
    hasVolume = !res.empty() && res.boolean(0, 0);
  } catch (const db::Error&) {
    // Counts as no volume: the old deployment keeps running until retired.
  }
  if (hasVolume) {
    const db::Params params{oldID};
    co_await pool.exec(c, kStopVolumeHolder, params);
  }
  Replacement done;
  done.created = true;
  done.id = newID;
  co_return done;
}

}  // namespace quorvel::redeploy
