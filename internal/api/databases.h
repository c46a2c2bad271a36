#pragma once
// Managed PostgreSQL databases: the version catalog, creation with a hidden
// application, a volume on a storage node and a stable external port, the
// tenant's views of them, version and storage changes, and compute resizes.
// A database is never a process of this server: its VM is booted by the
// worker program from the hidden application, and changes reach it only
// through replacement deployments and resize_volume tasks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/server.h"
#include "internal/model/identity.h"

namespace quorvel::api {

// GET /v1/databases/versions: the catalog's keys, highest byte order first.
async::Task<void> handleDatabaseVersions(Server& s, Response& w, Request& r);
// POST /v1/databases: 201 with the new database and its connection string.
async::Task<void> handleCreateDatabase(Server& s, Response& w, Request& r);
// GET /v1/databases: the tenant's databases, deleted ones included, oldest first.
async::Task<void> handleListDatabases(Server& s, Response& w, Request& r);
// GET /v1/databases/{id}: one database with its connection string.
async::Task<void> handleGetDatabase(Server& s, Response& w, Request& r);
// PATCH /v1/databases/{id}: a minor version change and/or storage growth.
async::Task<void> handlePatchDatabase(Server& s, Response& w, Request& r);
// POST /v1/databases/{id}/resize: memory and vCPUs of the database's VM.
async::Task<void> handleResizeDatabase(Server& s, Response& w, Request& r);
// POST /v1/databases/{id}/replicas: 202 with a new replica seeded from the
// running primary {id}.
async::Task<void> handleCreateReplica(Server& s, Response& w, Request& r);
// POST /v1/databases/{id}/promote: 202 once the replica {id} has taken over
// its primary's identity.
async::Task<void> handlePromoteReplica(Server& s, Response& w, Request& r);
// DELETE /v1/databases/{id}: 204 without a body or content type; the row
// and its volume are deleted softly, its VMs stopped.
async::Task<void> handleDeleteDatabase(Server& s, Response& w, Request& r);
// GET /v1/gateway/databases: the running databases in the gateway's scope
// with their plain passwords. The answer is never logged.
async::Task<void> handleGatewayDatabases(Server& s, Response& w, Request& r);
// POST /v1/gateway/databases/{id}/backup: the gateway finished a backup.
async::Task<void> handleDatabaseBackupDone(Server& s, Response& w, Request& r);
// GET /agent/databases?tenant_id=&deployment_id=: the connection of the
// project's database for the VM the calling node boots; 204 when none.
async::Task<void> handleAgentDatabase(Server& s, Response& w, Request& r);

// The rows of one new database of the tenant for restores (no replicaOf)
// and replicas (replicaOf: the primary, whose storage node is avoided while
// another node qualifies): hidden application, volume, create_volume task
// and the databases row, committed together. Completes with the new
// database's id. Throws std::runtime_error with "unsupported postgres
// version", "slug must be at most N characters", "primary database has no
// execution cluster", "tenant default project has no execution cluster" or
// "no healthy node available to host the database"; database and credential
// envelope errors as they come. Writes no event and no log record: the
// caller answers its own client (every error is its 500).
async::Task<std::string> createDatabaseRecord(Server& s, ctx::Ctx c, model::Tenant tenant, std::string slug,
                                              std::string version, int64_t sizeMB,
                                              std::optional<std::string> replicaOf);

// ---- stable external ports (databases and caches) ----

// The statements of one kind's port rule: next reads one above the largest
// port any row of the kind ever held (deleted rows and every tenant
// included), $1 being the base, base - 1 when there is none; taken tells
// whether a row holds port $1.
struct StablePortRule {
  const char* next;
  const char* taken;
  const char* kind;  // "database", "cache"
};

// The 400 text for a version outside a service catalog: "unsupported <engine>
// version (catalog: <keys ascending, comma-separated>)".
std::string unsupportedVersionText(std::string_view engine, const std::map<std::string, std::string>& catalog);

// The stable port of a new row: the next candidate, raised to the base, when
// no row holds it; at most 5 reads, never above 65535. The caller holds the
// kind's port lock in tx, so the port stays free until its row is inserted
// and committed. Throws "no free <kind> port (base <base>)".
async::Task<int64_t> allocateStablePort(db::Tx& tx, const StablePortRule& rule, int64_t base);

// n bytes from the secure random source as 2n lower-case hexadecimal
// characters. Throws when the source fails: no credential is made then.
std::string randToken(std::size_t n);

// The major part of a catalog key: the text before its first ".", or the
// whole text ("16" -> "16", "16.4" -> "16", "" -> "").
std::string majorOf(std::string_view version);

// The deletion of a managed service row (databases and caches), without
// its answer: the row's deployment and every other live deployment of its
// hidden application are set stopping, the row deleted, and its volume
// handed to a delete_volume task for its node ({"volume_id"}, plus
// "deployment_id" when the row had one) and marked deleted (best effort).
// Answers a refusal (400 invalidID, 404 notFound, 500) itself and completes
// false; true when the caller is to answer the success.
struct ServiceDeletion {
  const char* selectTarget;  // $1 id, $2 tenant: app_id, volume_id, deployment_id
  const char* markDeleted;   // $1 id, $2 tenant
  const char* invalidID;
  const char* notFound;
};
async::Task<bool> deleteService(Server& s, Response& w, Request& r, const ServiceDeletion& service);

// ---- node headroom of compute resizes (databases and caches) ----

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
// not limit. The
// resource's own current deployment is part of the load, so a resize is
// checked as if both VMs ran side by side, as they do while the replacement
// boots.
bool headroomFits(const NodeLoad& load, int64_t memoryMiB, int64_t vcpus);

// The node's capacity and load in one query; nullopt when there is no such
// node. Throws the database error, e.g. for a capacity value that is not an
// integer.
async::Task<std::optional<NodeLoad>> nodeLoad(Server& s, ctx::Ctx c, std::string nodeID);

// The headroom check of a resize on the node: false as well when the node
// is missing or its load cannot be read.
async::Task<bool> nodeHasHeadroom(Server& s, ctx::Ctx c, std::string nodeID, int64_t memoryMiB, int64_t vcpus);

}  // namespace quorvel::api
