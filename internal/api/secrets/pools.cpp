// Secrets pools: creation, raft snapshots to and from files, and the lists.
#include "internal/api/secrets/pools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <map>
#include <vector>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <utility>

#include "internal/api/fleet/placement.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/secrets/selection.h"
#include "internal/api/server.h"
#include "internal/api/services/kit.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/base64.h"
#include "internal/db/advisory_locks.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/events/events.h"
#include "internal/http/json_stream.h"
#include "internal/log/logger.h"
#include "internal/text/cut.h"
#include "internal/text/uuid.h"

namespace quorvel::api::secrets {

namespace {

using Json = nlohmann::ordered_json;

// ---- creation ----

const char* const kEnsurePlatformTenant =
    "INSERT INTO tenants (id, name, slug, api_key_hash, limits) "
    "VALUES ($1, 'Platform', 'platform', ''::bytea, '{}') ON CONFLICT (id) DO NOTHING";
// Both name and slug take $3 ("secrets-<slug>"). The application listens on port 8200, restarts
// always, and carries is_secrets.
const char* const kInsertSecretsApp =
    "INSERT INTO apps (id, tenant_id, name, slug, image, port, env, restart_policy, is_secrets, cluster_id) "
    "VALUES ($1, $2, $3, $3, $4, 8200, $5, 'always', true, $6)";
// The volume starts in 'provisioning' on the chosen node; the create_volume task below is what
// provisions it.
const char* const kInsertSecretsVolume =
    "INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, node_id, cluster_id) "
    "VALUES ($1, $2, $3, $4, 'provisioning', $5, $6)";
// The task belongs to no deployment (NULL) and targets the member's node directly; its payload
// carries the volume id and size.
const char* const kInsertCreateVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status, cluster_id) "
    "VALUES ($1, NULL, $2, 'create_volume', $3, 'pending', $4)";
// Every pool starts in 'provisioning'. $8 is "cluster" or "standalone", and $9, the cluster_key,
// is NULL for a standalone pool.
const char* const kInsertSecretsPool =
    "INSERT INTO secrets_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, tier, cluster_key, "
    "volume_id, port, token, kek_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, 'provisioning', $8, $9, $10, $11, $12, $13)";
// A cluster member's node: ready, fresh, with room, and holding no volume of
// the same raft cluster, so the three members never share a host. $2 is the
// node TTL in microseconds.
const char* const kPickSecretsMemberNode = R"SQL(
SELECT n.id FROM nodes n
WHERE n.status = 'ready' AND n.cluster_id = $1
  AND n.last_seen_at > now() - ($2::bigint * interval '1 microsecond')
  AND n.vms_count < COALESCE((n.capacity->>'max_vms')::int, 150)
  AND NOT EXISTS (SELECT 1 FROM secrets_pools p JOIN volumes v ON v.id = p.volume_id
                  WHERE p.cluster_key = $3::uuid AND v.node_id = n.id)
ORDER BY n.vms_count, n.id
LIMIT 1)SQL";

// Secrets-pool ports are handed out one transaction at a time, as database
// and cache ports are: without it two creations read the same highest port
// and the later one fails on the unique index.
const char* const kLockSecretsPorts = db::kXactLockStatement<db::kSecretsPortsLockKey>.text;
// Deleted rows count: a port is never handed out twice.
const char* const kSelectNextSecretsPort =
    "SELECT COALESCE(MAX(port)::bigint, $1::bigint - 1) + 1 FROM secrets_pools";
// Used by allocateStablePort to see whether a port is already taken, deleted rows included.
const char* const kSecretsPortTaken = "SELECT EXISTS (SELECT 1 FROM secrets_pools WHERE port = $1)";
// Pairs the next-port query with the taken check; "secrets pool" labels this rule.
const services::StablePortRule kSecretsPorts{kSelectNextSecretsPort, kSecretsPortTaken, "secrets pool"};

// The unique constraint checked on the apps insert, so that only a slug clash becomes "slug
// already in use".
constexpr const char* kAppSlugKey = "apps_tenant_id_slug_key";
// Random bytes of the control-plane token (64 hexadecimal characters) and
// of a cluster's seal key (44 base64 characters).
constexpr std::size_t kTokenBytes = 32;
// 32 random bytes encode to 44 base64 characters, the seal key all three raft members share.
constexpr std::size_t kSealKeyBytes = 32;

// ---- snapshots ----

const char* const kMarkBackedUp = "UPDATE secrets_pools SET last_backup_at = now(), updated_at = now() WHERE id = $1";
// Pool error text put into a 400 or 503 body is cut to 200 characters.
constexpr std::size_t kErrorDetailCut = 200;
constexpr const char* kErrInvalidPoolID = "invalid pool id";

// ---- lists ----

const char* const kListPools =
    "SELECT id, app_id, slug, version, image, size_mb, status, tier, volume_id, deployment_id, vm_ip, "
    "COALESCE(port, 0) AS port, sealed, health, error, last_backup_at, created_at, updated_at "
    "FROM secrets_pools ORDER BY created_at, id";
// Optional columns (volume, deployment, IP, health, error, last backup) are left out of the record
// when null.
constexpr db::JSONField kPoolRecord[] = {
    {"id", db::JSONForm::text},
    {"app_id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"version", db::JSONForm::text},
    {"image", db::JSONForm::text},
    {"size_mb", db::JSONForm::integer},
    {"status", db::JSONForm::text},
    {"tier", db::JSONForm::text},
    {"volume_id", db::JSONForm::text, db::Omit::whenNull},
    {"deployment_id", db::JSONForm::text, db::Omit::whenNull},
    {"vm_ip", db::JSONForm::text, db::Omit::whenNull},
    {"port", db::JSONForm::integer},
    {"sealed", db::JSONForm::boolean},
    {"health", db::JSONForm::document, db::Omit::whenNull},
    {"error", db::JSONForm::text, db::Omit::whenNull},
    {"last_backup_at", db::JSONForm::timeOrNull, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};
// $1: the gateway's cluster scope, NULL for the global token.
const char* const kGatewayPools =
    "SELECT p.id, p.slug, p.last_backup_at, p.sealed FROM secrets_pools p "
    "JOIN deployments d ON d.id = p.deployment_id "
    "WHERE p.status = 'running' AND ($1::uuid IS NULL OR d.cluster_id = $1::uuid) "
    "ORDER BY p.created_at, p.id";
// last_backup_at has no Omit here, so a pool never backed up shows it as null instead of leaving
// it out.
constexpr db::JSONField kGatewayEntry[] = {
    {"id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"last_backup_at", db::JSONForm::timeOrNull},
    {"sealed", db::JSONForm::boolean},
};

// The advisory lock is tied to the transaction, so it is held until tx commits or rolls back.
async::Task<int64_t> allocateSecretsPort(Server& s, db::Tx& tx) {
  co_await tx.exec(kLockSecretsPorts);
  co_return co_await services::allocateStablePort(tx, kSecretsPorts, s.cfg().SecretsPortBase);
}

// The node of a new member: the storage choice for a standalone pool, a
// node free of the raft cluster's other members for a cluster member.
async::Task<std::string> memberNode(Server& s, const ctx::Ctx& c, const SecretsMember& m) {
  // A standalone pool uses the storage picker, which avoids m.avoidNodeID; a failure is a plain
  // runtime error.
  if (!m.raft) {
    std::optional<std::string> node = co_await fleet::pickStorageNodeExclude(s, c, m.clusterID, m.avoidNodeID);
    if (!node) throw std::runtime_error("no healthy node available to host the secrets pool");
    co_return *node;
  }
  // The TTL is bound in microseconds: a 30 s NodeTTL becomes 30000000, and the query multiplies
  // that by one microsecond.
  const long long ttl = std::chrono::duration_cast<std::chrono::microseconds>(s.cfg().NodeTTL).count();
  const db::Params params{m.clusterID, ttl, m.raft->clusterKey};
  db::Result rows = co_await s.pool().exec(c, kPickSecretsMemberNode, params);
  // An empty result means no ready, fresh node with room is free of this cluster's other members.
  if (rows.empty()) throw std::runtime_error("secrets HA requires three distinct healthy workers: no rows in result set");
  co_return rows.str(0, 0);
}

// The settings the pool image reads at its first start.
Json memberEnv(const std::string& appID, const std::string& plainToken, const SecretsMember& m) {
  Json env = Json::object();
  env["QUORVEL_SECRETS_API"] = "0.0.0.0:8200";
  env["QUORVEL_SECRETS_RAFT"] = "1";
  env["QUORVEL_SECRETS_UNSEAL"] = "1";
  env["QUORVEL_SECRETS_TOKEN"] = plainToken;
  env["QUORVEL_SECRETS_NODE_ID"] = appID;
  if (m.raft) {
    env["QUORVEL_SECRETS_CLUSTER"] = m.raft->clusterKey;
    env["QUORVEL_SECRETS_SEAL_KEY"] = m.raft->sealKey;
    // Only raft members receive the cluster key, the shared seal key, and an anchor flag of "1"
    // for member 1 alone.
    env["QUORVEL_SECRETS_ANCHOR"] = m.raft->anchor ? "1" : "0";
  }
  return env;
}

// ---- files ----

// An open file descriptor, closed once.
class OpenFile {
 public:
  // A negative fd is allowed; neither the destructor nor close() will act on it.
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }
  // Closes now; false (errno set) when the close reports an error.
  bool close() {
    // fd_ is set to -1 before the close, so the destructor never closes a descriptor that close()
    // already released.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Reads errno, so call it right after the failing call, before any other call can change errno.
std::runtime_error fileError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// The stamp of a snapshot's name: local time, YYYYMMDD-HHMMSS.
std::string snapshotStamp() {
  // Local time to the second, so two snapshots of one pool taken in the same second get the same
  // name.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &local);
  return out;
}

// For slug "main" a valid name is 4 + 1 + 15 + 5 = 25 characters long: the slug, a dash, the
// stamp, and ".snap".
bool isSnapshotName(const std::string& name, const std::string& slug) {
  // <slug>-YYYYMMDD-HHMMSS.snap
  constexpr std::size_t kStampLen = 15;
  constexpr std::string_view kSuffix = ".snap";
  if (name.size() != slug.size() + 1 + kStampLen + kSuffix.size()) return false;
  if (name.compare(0, slug.size(), slug) != 0 || name[slug.size()] != '-') return false;
  const std::string_view stamp(name.data() + slug.size() + 1, kStampLen);
  for (std::size_t i = 0; i < kStampLen; ++i) {
    // In the stamp, position 8 is the dash between date and time; the other 14 positions must be
    // digits.
    const bool dash = i == 8;
    if (dash ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// Creating a directory that already exists is not an error. The result of chmod is ignored.
void ensureBackupDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::runtime_error("create backup directory " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0755);
}

// A snapshot streamed from the pool into a file of the backup directory: a
// temporary name first, renamed into place only once whole, so a restore,
// or a second backup in the same second, never sees a torn file.
struct Snapshot {
  std::string file;
  uint64_t bytes = 0;
};
// kPool means the pool's snapshot call failed; kEmpty means it returned zero bytes. Either way no
// file is kept.
enum class SnapshotFailure { kNone, kPool, kEmpty };
struct SnapshotOutcome {
  Snapshot snap;
  SnapshotFailure failure = SnapshotFailure::kNone;
  std::string poolError;  // the pool's error text for kPool
};

// Throws on file errors and returns pool-side failures in the outcome, so each handler picks its
// own status and text.
async::Task<SnapshotOutcome> takeSnapshot(Server& s, const ctx::Ctx& c, const ResolvedPool& pool) {
  const std::string dir = s.cfg().SecretsBackupDir;
  ensureBackupDir(dir);
  // A name latestSecretsSnapshot never takes (it starts with a dot).
  const std::string temp = (std::filesystem::path(dir) / (".partial-" + auth::randToken(8) + ".snap")).string();
  // O_EXCL makes a clash with an existing random name fail rather than overwrite that file.
  OpenFile out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd() < 0) throw fileError("create", temp);
  bool keep = false;
  // Removes the temporary file on every exit, thrown or returned, unless keep was set; it is
  // destroyed before out, so it unlinks while the file is still open.
  struct Drop {
    const std::string& path;
    bool& keep;
    ~Drop() {
      if (!keep) ::unlink(path.c_str());
    }
  } drop{temp, keep};
  ::fchmod(out.fd(), 0600);

  SnapshotOutcome outcome;
  // The pool streams the snapshot straight into the descriptor, and the value is the byte count.
  bao::Result<uint64_t> got = co_await pool.client.RaftSnapshot(c, out.fd());
  if (got.err) {
    outcome.failure = SnapshotFailure::kPool;
    outcome.poolError = got.err.text();
    co_return outcome;
  }
  // Zero bytes counts as a failure, so an empty file never becomes the latest snapshot a restore
  // would pick.
  if (got.value == 0) {
    outcome.failure = SnapshotFailure::kEmpty;
    co_return outcome;
  }
  const int fd = out.fd();
  // The blocking fsync goes through async::offload; the data must be on disk before the rename
  // makes the file visible.
  const bool synced = co_await async::offload([fd] { return ::fsync(fd) == 0; });
  if (!synced) throw fileError("sync", temp);
  // The close is checked because a write error can first show up at close.
  if (!out.close()) throw fileError("close", temp);
  // A second backup in the same second gets the same name, and rename replaces the earlier file.
  outcome.snap.file = (std::filesystem::path(dir) / (pool.slug + "-" + snapshotStamp() + ".snap")).string();
  if (::rename(temp.c_str(), outcome.snap.file.c_str()) != 0) throw fileError("rename", temp);
  // Set only once the rename has succeeded, so Drop removes the temporary file on any earlier
  // failure.
  keep = true;
  outcome.snap.bytes = got.value;
  co_return outcome;
}

}  // namespace

// The node, image and token are settled before the transaction; an unknown version throws before
// any row exists.
async::Task<CreatedMember> createSecretsRecord(Server& s, ctx::Ctx c, const SecretsMember& m) {
  CreatedMember out;
  // The node is picked outside the transaction, so two concurrent creations can both choose the
  // same node.
  out.nodeID = co_await memberNode(s, c, m);
  const auto entry = s.cfg().SecretsVersions.find(m.version);
  if (entry == s.cfg().SecretsVersions.end()) throw std::runtime_error("unsupported secrets version " + m.version);
  const std::string image = s.cfg().RegistryRef(entry->second);

  const std::string appID = auth::newUUID();
  if (m.raft) {
    out.plainToken = m.raft->plainToken;
    out.storedToken = m.raft->storedToken;
    out.kekID = m.raft->kekID;
  } else {
    out.plainToken = auth::randToken(kTokenBytes);
    // A standalone pool gets its own token, wrapped by the server; a raft member reuses member 1's
    // plain and wrapped token.
    crypto::Result<Server::StoredSecret> sealed = co_await s.wrapSecret(c, out.plainToken);
    // The class only: the provider's text is for nobody's log line here.
    if (sealed.err) throw std::runtime_error(std::string("wrap secrets pool token: ") + Server::errType(sealed.err));
    out.storedToken = std::move(sealed.value.text);
    out.kekID = std::move(sealed.value.kekID);
  }
  const std::string appName = "secrets-" + m.slug;
  const std::string volumeID = auth::newUUID();
  out.id = auth::newUUID();

  // The member's rows commit together: a failure leaves no orphan
  // application, volume or create_volume task, and the slug stays free.
  db::Tx tx = co_await s.pool().begin(c);
  // A clash on the app slug constraint becomes "slug already in use"; any other error propagates
  // and nothing is committed.
  try {
    const db::Params app{appID, PlatformTenantID, appName, image, json::dumpText(memberEnv(appID, out.plainToken, m)),
                         m.clusterID};
    co_await tx.exec(kInsertSecretsApp, app);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation(kAppSlugKey)) throw std::runtime_error("secrets pool slug already in use");
    throw;
  }
  const db::Params volume{volumeID, PlatformTenantID, appID, static_cast<long long>(m.sizeMB), out.nodeID,
                          m.clusterID};
  co_await tx.exec(kInsertSecretsVolume, volume);
  const Json payload{{"volume_id", volumeID}, {"size_mb", m.sizeMB}};
  const db::Params task{auth::newUUID(), out.nodeID, json::dumpText(payload), m.clusterID};
  co_await tx.exec(kInsertCreateVolumeTask, task);
  // Taken last, so the lock is held only from the port's read to the commit.
  const int64_t port = co_await allocateSecretsPort(s, tx);
  const db::Params row{out.id,
                       appID,
                       PlatformTenantID,
                       m.slug,
                       m.version,
                       image,
                       static_cast<long long>(m.sizeMB),
                       std::string(m.raft ? "cluster" : "standalone"),
                       db::Param(m.raft ? std::optional<std::string>(m.raft->clusterKey) : std::nullopt),
                       volumeID,
                       static_cast<long long>(port),
                       out.storedToken,
                       out.kekID};
  // The cluster key is bound only for raft members; the port comes from allocateSecretsPort under
  // the lock.
  co_await tx.exec(kInsertSecretsPool, row);
  // The commit also releases the secrets ports lock.
  co_await tx.commit();
  s.logger().info("secrets pool member created", {{"pool", out.id}, {"slug", m.slug}, {"port", port}});
  co_return out;
}

// Creates members <slug>-c1, -c2 and -c3 in turn; each member commits its own transaction through
// createSecretsRecord.
async::Task<void> createSecretsCluster(Server& s, ctx::Ctx c, std::string slug, std::string version, int64_t sizeMB,
                                       std::string clusterID) {
  SecretsMember::Raft raft;
  // One cluster key and one seal key are generated here and copied to all three members.
  raft.clusterKey = auth::newUUID();
  raft.sealKey = crypto::base64Encode(auth::randomBytes(kSealKeyBytes));
  std::optional<std::string> avoid;
  for (int i = 1; i <= 3; ++i) {
    SecretsMember m;
    m.slug = slug + "-c" + std::to_string(i);
    m.version = version;
    m.sizeMB = sizeMB;
    m.clusterID = clusterID;
    m.avoidNodeID = avoid;
    // Only member 1 is the anchor.
    raft.anchor = i == 1;
    m.raft = raft;
    // Only member 1 generates and wraps the token; raft then carries it, so members 2 and 3 copy
    // it unchanged.
    if (i == 1) {
      // Member 1's token is the cluster's: all three answer to it.
      m.raft->plainToken = auth::randToken(kTokenBytes);
      crypto::Result<Server::StoredSecret> sealed = co_await s.wrapSecret(c, m.raft->plainToken);
      if (sealed.err) throw std::runtime_error(std::string("wrap secrets pool token: ") + Server::errType(sealed.err));
      m.raft->storedToken = sealed.value.text;
      m.raft->kekID = sealed.value.kekID;
      raft.plainToken = m.raft->plainToken;
      raft.storedToken = m.raft->storedToken;
      raft.kekID = m.raft->kekID;
    }
    // avoid becomes this member's node, but memberNode's raft branch keeps members apart by the
    // cluster-key check in its query instead.
    const CreatedMember created = co_await createSecretsRecord(s, c, m);
    avoid = created.nodeID;
  }
}

// Returns "" when the directory cannot be opened or holds no matching file; the caller treats ""
// as no snapshot.
std::string latestSecretsSnapshot(const std::string& dir, const std::string& slug) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (isSnapshotName(name, slug)) names.push_back(std::move(name));
  }
  ::closedir(d);
  // Sorted by name first, so when two files share an mtime the one earliest in name order wins,
  // since only a strictly newer time replaces best.
  std::sort(names.begin(), names.end());
  std::string best;
  struct timespec bestTime {};
  for (const std::string& name : names) {
    const std::string path = (std::filesystem::path(dir) / name).string();
    struct stat st {};
    // Entries that fail stat and directories with a matching name are skipped.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const bool newer = best.empty() || st.st_mtim.tv_sec > bestTime.tv_sec ||
                       (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec);
    if (newer) {
      best = path;
      bestTime = st.st_mtim;
    }
  }
  return best;
}

async::Task<void> handleCreateSecretsPool(Server& s, Response& w, Request& r) {
  {
    // Makes sure the platform tenant row exists, since every pool row is inserted under
    // PlatformTenantID; an existing row is left as it is.
    const db::Params params{std::string(PlatformTenantID)};
    co_await s.pool().exec(r.ctx, kEnsurePlatformTenant, params);
  }
  std::string slug, version, tier, clusterID;
  int64_t sizeMB = 0;
  JsonRecord body;
  body.field("slug", &slug)
      .field("version", &version)
      .field("size_mb", &sizeMB)
      .field("tier", &tier)
      .field("cluster_id", &clusterID);
  co_await requireJSON(r, body);

  // The defaults are slug "main" and tier "cluster"; they apply before the tier and slug checks
  // below.
  if (slug.empty()) slug = "main";
  if (tier.empty()) tier = "cluster";
  if (tier != "standalone" && tier != "cluster") throw ClientError(400, "tier must be standalone|cluster");
  if (!matches(labelPattern, slug)) throw ClientError(400, "slug must be lowercase alphanumeric (dashes allowed)");
  const std::map<std::string, std::string>& catalog = s.cfg().SecretsVersions;
  if (catalog.find(version) == catalog.end()) {
    throw ClientError(400, services::unsupportedVersionText("secrets", catalog));
  }
  // The size range comes from the services kit; the version must be a key of SecretsVersions.
  if (!services::sizeInRange(sizeMB)) throw ClientError(400, services::kErrSizeRange);
  const std::optional<std::string> cluster = text::parseUUID(clusterID);
  if (!cluster) throw ClientError(400, "cluster_id required");

  if (tier == "cluster") {
    co_await createSecretsCluster(s, r.ctx, slug, version, sizeMB, *cluster);
    // A cluster answers 202 with no pool id and emits no secrets_pool_created event.
    co_return writeJSON(w, 202, Json{{"status", "provisioning"}, {"tier", "cluster"}});
  }
  SecretsMember m;
  m.slug = slug;
  m.version = version;
  m.sizeMB = sizeMB;
  m.clusterID = *cluster;
  const CreatedMember created = co_await createSecretsRecord(s, r.ctx, m);
  const Json event{{"pool_id", created.id}, {"slug", slug}, {"version", version}};
  // The event has no tenant (nullopt): pools belong to the platform.
  co_await events::Emit(r.ctx, s.pool(), std::nullopt, "secrets_pool_created", event);
  writeJSON(w, 202, Json{{"status", "provisioning"}, {"pool_id", created.id}});
}

async::Task<void> handleSecretsPoolBackup(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrInvalidPoolID);
  const ResolvedPool pool = co_await resolvePoolByID(s, r.ctx, id);
  const SnapshotOutcome got = co_await takeSnapshot(s, r.ctx, pool);
  if (got.failure == SnapshotFailure::kPool) {
    // The pool's error text is cut to kErrorDetailCut characters before it goes into the answer.
    throw ClientError(503, "raft snapshot failed: " + text::cutText(got.poolError, kErrorDetailCut));
  }
  // An empty snapshot is a 500, and last_backup_at is left unchanged.
  if (got.failure == SnapshotFailure::kEmpty) throw ClientError(500, "raft snapshot is empty");
  const db::Params params{id};
  co_await s.pool().exec(r.ctx, kMarkBackedUp, params);
  const Json event{{"pool_id", id}, {"file", got.snap.file}};
  co_await events::Emit(r.ctx, s.pool(), std::nullopt, "secrets_pool_backup", event);
  s.logger().info("secrets pool backup ok", {{"pool", id}, {"bytes", got.snap.bytes}});
  writeJSON(w, 200, Json{{"file", got.snap.file}, {"bytes", got.snap.bytes}});
}

// Same snapshot as handleSecretsPoolBackup, but the answer gives no pool error text, no file name
// and no event.
async::Task<void> handleGatewaySecretsPoolBackup(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrInvalidPoolID);
  const ResolvedPool pool = co_await resolvePoolByID(s, r.ctx, id);
  const SnapshotOutcome got = co_await takeSnapshot(s, r.ctx, pool);
  if (got.failure == SnapshotFailure::kPool) throw ClientError(503, "raft snapshot failed");
  if (got.failure == SnapshotFailure::kEmpty) throw ClientError(500, "raft snapshot is empty");
  const db::Params params{id};
  co_await s.pool().exec(r.ctx, kMarkBackedUp, params);
  // "ok" is the string "true", not a JSON boolean.
  writeJSON(w, 200, Json{{"ok", "true"}});
}

async::Task<void> handleSecretsPoolRestore(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrInvalidPoolID);
  const ResolvedPool pool = co_await resolvePoolByID(s, r.ctx, id);
  // Always the newest snapshot by mtime for this pool's slug; there is no way to pick an older
  // one.
  const std::string file = latestSecretsSnapshot(s.cfg().SecretsBackupDir, pool.slug);
  if (file.empty()) throw ClientError(409, "no snapshot available for this pool");
  OpenFile in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd() < 0) throw fileError("open", file);
  // The file is streamed to the pool from the descriptor; OpenFile closes it when the handler
  // returns or throws.
  const bao::Error err = co_await pool.client.RaftRestore(r.ctx, in.fd());
  if (err) throw ClientError(503, "raft restore failed: " + text::cutText(err.text(), kErrorDetailCut));
  const Json event{{"pool_id", id}, {"file", file}};
  co_await events::Emit(r.ctx, s.pool(), std::nullopt, "secrets_pool_restored", event);
  s.logger().warn("secrets pool restored", {{"pool", id}, {"file", file}});
  writeJSON(w, 200, Json{{"file", file}});
}

async::Task<void> handleAdminSecretsPools(Server& s, Response& w, Request& r) {
  // Every pool of every status, oldest first.
  db::Result rows = co_await s.pool().exec(r.ctx, kListPools);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kPoolRecord);
}

async::Task<void> handleGatewaySecretsPools(Server& s, Response& w, Request& r) {
  // gatewayClusterFrom gives no cluster for the global token, which binds NULL and so lists
  // running pools of every cluster.
  const db::Params params{db::Param(gatewayClusterFrom(r))};
  db::Result rows = co_await s.pool().exec(r.ctx, kGatewayPools, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kGatewayEntry);
}

}  // namespace quorvel::api::secrets
