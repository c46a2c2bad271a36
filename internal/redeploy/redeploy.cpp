#include "internal/redeploy/redeploy.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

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

// ---- database promotion ----

const char* const kSelectPromotedSide =
    "SELECT deployment_id, volume_id, slug, port, db_password, db_name FROM databases WHERE id = $1";
const char* const kStopReplicaDeployment =
    "UPDATE deployments SET status = 'stopping', updated_at = now() WHERE id = $1";
// The primary parks on port 0 and a slug no tenant can choose, so that at
// no statement two rows hold one port or one slug.
const char* const kParkPrimary =
    "UPDATE databases SET port = 0, slug = 'swap-' || id::text, updated_at = now() WHERE id = $1";
const char* const kTakeIdentity =
    "UPDATE databases SET replica_of = $2, port = $3, slug = $4, db_password = $5, db_name = $6, "
    "status = 'provisioning', deployment_id = NULL, vm_ip = NULL, error = NULL, updated_at = now() WHERE id = $1";
const char* const kSelectDatabaseVolume = "SELECT volume_id FROM databases WHERE id = $1";
const char* const kVolumeProvisioning =
    "UPDATE volumes SET status = 'provisioning', updated_at = now() WHERE id = $1";
const char* const kSelectDeploymentPlace = "SELECT node_id, COALESCE(vm_ip, '') FROM deployments WHERE id = $1";
const char* const kSelectVolumeNode = "SELECT node_id FROM volumes WHERE id = $1";
const char* const kInsertNodeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, $3, $4::jsonb, 'pending')";

// The server's own port inside a database VM.
constexpr int kDatabaseGuestPort = 5432;

struct PromotedSide {
  std::optional<std::string> deploymentID;
  std::optional<std::string> volumeID;
  std::string slug;
  long long port = 0;
  std::string password;  // as stored: wrapped or plain
  std::string dbName;
};

async::Task<PromotedSide> readPromotedSide(const ctx::Ctx& c, db::Pool& pool, const std::string& id) {
  const db::Params params{id};
  db::Result row = co_await pool.queryRow(c, kSelectPromotedSide, params);
  if (row.isNull(0, "port")) throw std::runtime_error("database " + id + " has no port");
  PromotedSide out;
  out.deploymentID = row.opt(0, "deployment_id");
  out.volumeID = row.opt(0, "volume_id");
  out.slug = row.str(0, "slug");
  out.port = row.i64(0, "port");
  out.password = row.str(0, "db_password");
  out.dbName = row.str(0, "db_name");
  co_return out;
}

async::Task<void> insertNodeTask(const ctx::Ctx& c, db::Pool& pool, const std::string& nodeID, const char* type,
                                 const nlohmann::json& payload) {
  const db::Params params{auth::newUUID(), nodeID, type, payload.dump()};
  co_await pool.exec(c, kInsertNodeTask, params);
}

}  // namespace

async::Task<void> PromoteDatabasePair(ctx::Ctx c, db::Pool& pool, std::string replicaID, std::string primaryID) {
  const PromotedSide replica = co_await readPromotedSide(c, pool, replicaID);
  const PromotedSide primary = co_await readPromotedSide(c, pool, primaryID);

  {
    db::Tx tx = co_await pool.begin(c);
    if (replica.deploymentID) {
      const db::Params stop{*replica.deploymentID};
      co_await tx.exec(kStopReplicaDeployment, stop);
    }
    const db::Params park{primaryID};
    co_await tx.exec(kParkPrimary, park);
    const db::Params promoted{replicaID,      std::nullopt, primary.port, primary.slug, primary.password,
                              primary.dbName};
    co_await tx.exec(kTakeIdentity, promoted);
    const db::Params demoted{primaryID, replicaID, replica.port, replica.slug, replica.password, replica.dbName};
    co_await tx.exec(kTakeIdentity, demoted);
    co_await tx.commit();
  }

  {
    const db::Params params{primaryID};
    db::Result volume = co_await pool.exec(c, kSelectDatabaseVolume, params);
    if (!volume.empty() && !volume.isNull(0, 0)) {
      const db::Params update{volume.str(0, 0)};
      co_await pool.exec(c, kVolumeProvisioning, update);
    }
  }

  if (primary.deploymentID) {
    // Best effort: a forward left behind points at a VM being retired.
    try {
      const db::Params params{*primary.deploymentID};
      db::Result place = co_await pool.exec(c, kSelectDeploymentPlace, params);
      if (!place.empty() && !place.isNull(0, 0) && !place.str(0, 1).empty()) {
        const nlohmann::json payload{{"action", "remove"},
                                     {"port", primary.port},
                                     {"guest_ip", place.str(0, 1)},
                                     {"guest_port", kDatabaseGuestPort}};
        const std::string node = place.str(0, 0);
        co_await insertNodeTask(c, pool, node, "db_dnat", payload);
      }
    } catch (const db::Error&) {
    }
  }

  if (replica.volumeID) {
    const db::Params params{*replica.volumeID};
    db::Result node = co_await pool.exec(c, kSelectVolumeNode, params);
    if (!node.empty() && !node.isNull(0, 0)) {
      const nlohmann::json payload{{"volume_id", *replica.volumeID}};
      const std::string nodeID = node.str(0, 0);
      co_await insertNodeTask(c, pool, nodeID, "promote_replica", payload);
    }
  }
}

async::Task<Replacement> CreateReplacement(db::Tx& tx, std::string oldID) {
  const Replacement nothing;
  const db::Params lockParams{oldID};
  db::Result locked = co_await tx.exec(kLockOldDeployment, lockParams);
  if (locked.empty()) co_return nothing;
  const std::string newID = auth::newUUID();
  const db::Params params{newID, oldID};
  db::Result inserted = co_await tx.exec(kInsertReplacement, params);
  if (inserted.empty()) co_return nothing;
  const db::Params old{oldID};
  db::Result res = co_await tx.exec(kSelectHasVolume, old);
  if (!res.empty() && res.boolean(0, 0)) co_await tx.exec(kStopVolumeHolder, old);
  Replacement done;
  done.created = true;
  done.id = newID;
  co_return done;
}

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
