#pragma once
// The managed-service kit: what every managed service (databases, caches,
// and the pools to come) shares, so that each service file writes only what
// differs. A service is a row of its own table with a hidden application,
// a volume on a storage node and a stable external port; it is never a
// process of this server, and changes reach its VM only through
// replacement deployments and volume tasks.
//
//   limits      the size, vCPU and memory bounds and their refusals
//   catalog     version texts and majors
//   ports       the stable external port of a new row
//   rows        the tenant's row of a service table, its password, the
//               cluster of a new row
//   deletion    soft deletion with the VMs stopped and the disk released
//   headroom    whether a resized VM fits its node
//   resize      the compute resize request and its answer
//   version     a new version of a row and of its application's image
//   feeds       the gateway's password feed, the agent's connection lookup
//   quota       the tenant's count and memory limits of a service
//   outcomes    the rows that follow their deployment's boot
//   replacement the VM that takes a change up
//   statements  the writes and reads of the hidden application and volume
//               that every service's changes share
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/api/fleet/task_outcomes.h"
#include "internal/api/handler.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/json/writer.h"

namespace quorvel::api::services {

// ---- limits ----

inline constexpr int64_t kMinSizeMiB = 256;
inline constexpr int64_t kMaxSizeMiB = 102400;
inline constexpr int64_t kMinVCPUs = 1;
inline constexpr int64_t kMaxVCPUs = 8;
inline constexpr int64_t kMinMemoryMiB = 256;
inline constexpr int64_t kMaxMemoryMiB = 16384;
inline constexpr const char* kErrSizeRange = "size_mb must be 256..102400";
// Random bytes of a service password (48 hexadecimal characters).
inline constexpr std::size_t kPasswordBytes = 24;
// DNS cuts labels at 63 bytes (and PostgreSQL its identifiers); the first
// label of a service's host name carries its slug and the tenant's.
inline constexpr std::size_t kMaxLabelBytes = 63;

bool sizeInRange(int64_t sizeMB);

// ---- catalog ----

// The 400 text for a version outside a service catalog: "unsupported <engine>
// version (catalog: <keys ascending, comma-separated>)".
std::string unsupportedVersionText(std::string_view engine, const std::map<std::string, std::string>& catalog);

// GET .../versions of a catalog: 200 {"versions": [keys in descending text order]}.
void writeCatalogVersions(Response& w, const std::map<std::string, std::string>& catalog);

// The major part of a catalog key: the text before its first ".", or the
// whole text ("16" -> "16", "16.4" -> "16", "" -> "").
std::string majorOf(std::string_view version);

// ---- ports ----

// The statements of one kind's port rule: next reads one above the largest
// port any row of the kind ever held (deleted rows and every tenant
// included), $1 being the base, base - 1 when there is none; taken tells
// whether a row holds port $1.
struct StablePortRule {
  const char* next;
  const char* taken;
  const char* kind;  // "database", "cache"
};

// The stable port of a new row: the next candidate, raised to the base, when
// no row holds it; at most 5 reads, never above 65535. The caller holds the
// kind's port lock in tx, so the port stays free until its row is inserted
// and committed. Throws "no free <kind> port (base <base>)".
async::Task<int64_t> allocateStablePort(db::Tx& tx, const StablePortRule& rule, int64_t base);

// ---- rows ----

// The row that sql ($1 the row's id, $2 the tenant) reads of the tenant's
// service; refuses with ClientError 404 notFound when the tenant has no such
// row.
async::Task<db::Result> tenantServiceRow(Server& s, const ctx::Ctx& c, const char* sql, std::string id,
                                         std::string tenantID, const char* notFound);

// The plain password of the tenant's row {id} of table, opened from its
// stored form; refuses with ClientError 500 refusal when it cannot be opened
// (the client learns only that the credentials are out of reach).
async::Task<std::string> openRowPassword(Server& s, const ctx::Ctx& c, std::string tenantID, const char* table,
                                         std::string id, std::string stored, const char* refusal);

// A service password sealed for storage; throws "wrap <noun> password:
// <class>" when it cannot be (the class only: the provider's text is for
// nobody's log line here).
async::Task<Server::StoredSecret> sealPassword(Server& s, const ctx::Ctx& c, std::string plain, const char* noun);

// The execution cluster of a new row that is no replica: the tenant's
// default project's. Throws "tenant default project has no execution
// cluster" whatever kept it from being read.
async::Task<std::string> defaultClusterForRow(Server& s, ctx::Ctx c, std::string tenantID);

// The record of a single view or a creation: the fields (a constant array),
// then "connection_string" when there is one.
RecordWrite serviceRecord(std::span<const db::JSONField> fields, std::optional<std::string> connection);

// ---- deletion ----

// The deletion of a managed service row, without its answer: the row's
// deployment and every other live deployment of its hidden application are
// set stopping, the row marked deleted, and its volume handed to a
// delete_volume task for its node ({"volume_id"}, plus "deployment_id" when
// the row had one) and marked deleted. The disk steps are best effort: the
// service is deleted whatever becomes of its disk. Refuses with ClientError
// (400 invalidID, 404 notFound); the caller answers the success.
struct ServiceDeletion {
  const char* selectTarget;  // $1 id, $2 tenant: app_id, volume_id, deployment_id
  const char* markDeleted;   // $1 id, $2 tenant
  const char* invalidID;
  const char* notFound;
};
async::Task<void> deleteService(Server& s, Request& r, const ServiceDeletion& service);

// ---- headroom ----

// A node's capacity and the load of its placed deployments (scheduled,
// booting, running), each counted with its own sizing, else its
// application's.
struct NodeLoad {
  int64_t ramTotalMiB = 0;  // capacity.ram_total_mib, 0 when absent
  int64_t cpuTotal = 0;     // capacity.cpu_total, 0 when absent
  int64_t memoryMiB = 0;
  int64_t vcpus = 0;
};

// Whether a VM of memoryMiB and vcpus fits beside the load within nine
// tenths of the node's capacity (truncated); an absent (zero) capacity does
// not limit. The resource's own current deployment is part of the load, so
// a resize is checked as if both VMs ran side by side, as they do while the
// replacement boots.
bool headroomFits(const NodeLoad& load, int64_t memoryMiB, int64_t vcpus);

// The node's capacity and load in one query; nullopt when there is no such
// node. Throws the database error, e.g. for a capacity value that is not an
// integer.
async::Task<std::optional<NodeLoad>> nodeLoad(Server& s, ctx::Ctx c, std::string nodeID);

// The headroom check of a resize on the node: false as well when the node
// is missing or its load cannot be read.
async::Task<bool> nodeHasHeadroom(Server& s, ctx::Ctx c, std::string nodeID, int64_t memoryMiB, int64_t vcpus);

// ---- resize ----

// The body of a compute resize, {"vcpus", "memory_mib"}, checked: at least
// one given, each in its bounds. Refuses with ClientError 400.
struct ComputeResize {
  std::optional<int64_t> vcpus;
  std::optional<int64_t> memoryMiB;
};
async::Task<ComputeResize> readComputeResize(Request& r);

// The sizing a resize asks for, the current one filling what it leaves out.
struct ComputeTarget {
  int64_t memoryMiB = 0;
  int64_t vcpus = 0;
  bool changes = false;  // differs from the current sizing
};
ComputeTarget computeTarget(const ComputeResize& asked, int64_t currentMemoryMiB, int64_t currentVCPUs);

// 200 {"status":"pending","memory_mib","vcpus"}.
void writeComputeResized(Response& w, const ComputeTarget& target);

// ---- version ----

// A version change of the tenant's row {id} in tx: the row's version and
// image by updateSQL ($1 the version, $2 the image, $3 the id, $4 the
// tenant), then the image of its hidden application appID. Refuses with
// ClientError 404 notFound when the row is gone. The image reaches the VM
// only through a replacement, which is the caller's.
async::Task<void> writeVersionChange(db::Tx& tx, const char* updateSQL, std::string version, std::string image,
                                     std::string id, std::string tenantID, std::string appID, const char* notFound);

// ---- feeds ----

// The gateway's feed of a service's running rows with their plain
// passwords: the rows of sql ($1 the gateway's cluster scope, or NULL), the
// password of each (column passwordColumn, id in column "id") opened in one
// trip, and the entry that bind() makes for the rows writing each answer
// item; the answer is the array of them, streamed. bind runs once per
// result, so an entry resolves its columns by name before the first row. A
// row whose password cannot be opened is left out (unwrapSecrets has
// recorded why). Never logged.
using FeedEntry = std::function<void(json::Writer& out, int i, std::string_view password)>;
struct PasswordFeed {
  const char* sql;
  const char* table;  // "databases", "caches"
  const char* passwordColumn;
  FeedEntry (*bind)(const db::Result& rows);
};
async::Task<void> answerPasswordFeed(Server& s, Response& w, Request& r, const PasswordFeed& feed);

// An agent's lookup of the connection a booting VM gets
// (?tenant_id=&deployment_id=, both UUIDs, else ClientError 400 "<name>
// required"): the row of sql ($1 the tenant, $2 the deployment, $3 the
// calling node) with its stored password (column passwordColumn) opened;
// nullopt when there is none. A password that cannot be opened fails the
// request ("unwrap <noun> password: <class>").
struct AgentConnection {
  db::Result row;
  std::string password;
};
async::Task<std::optional<AgentConnection>> agentConnection(Server& s, Request& r, const char* sql,
                                                            const char* table, const char* passwordColumn,
                                                            const char* noun);

// The gateway's notice that it finished a backup of the row {id}:
// last_backup_at by sql ($1 the id); 200 {"ok":"true"}.
async::Task<void> markBackupDone(Server& s, Response& w, Request& r, const char* sql, const char* invalidID);

// ---- quota ----

// A tenant's limits on one service: the number of live rows and the sum of
// their sizes, with the statement that reads both ($1 the tenant).
struct ServiceQuota {
  const char* countKey;   // "max_caches"
  const char* memoryKey;  // "max_cache_memory_mib"
  const char* usageSQL;   // count(*), sum(size_mb) of the live rows
  const char* countText;  // "cache quota exceeded"
  const char* memoryText; // "cache memory quota exceeded"
};
// Refuses an order of sizeMB (counted as one row) with ClientError 429
// "<countText> (<countKey>=N)" or "<memoryText> (<memoryKey>=N)". An
// unreadable limit counts as none; an unreadable usage fails the request.
async::Task<void> guardServiceQuota(Server& s, Request& r, std::string tenantID, const ServiceQuota& quota,
                                    int64_t sizeMB);

// ---- outcomes ----

// The three statements of fleet::ServiceRows for a service table (a
// constant of the code, never outside input).
fleet::ServiceRows serviceRowsOf(const char* table);

// ---- replacement ----

// A replacement of the newest running deployment of the application, in
// the caller's transaction, so that a VM with the change takes over; none
// running, nothing to do. Whether one was made is in the result: one
// already under way boots with the application's row as it was when it was
// made.
async::Task<bool> replaceNewestRunning(db::Tx& tx, std::string appID);

// ---- statements ----

// $1 memory_mib, $2 vcpus, $3 the application, $4 the tenant.
inline constexpr const char* kUpdateAppSizing =
    "UPDATE apps SET memory_mib = $1, vcpus = $2 WHERE id = $3 AND tenant_id = $4";
inline constexpr const char* kSelectVolumeNode = "SELECT node_id FROM volumes WHERE id = $1";
// $1 the task, $2 the node, $3 the payload {"volume_id", "size_mb"}. The
// task's cluster is the node's, by the insert trigger.
inline constexpr const char* kInsertResizeVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, 'resize_volume', $3, 'pending')";

}  // namespace quorvel::api::services
