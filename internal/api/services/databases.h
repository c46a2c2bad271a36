#pragma once
// Managed PostgreSQL databases: the version catalog, creation with a hidden
// application, a volume on a storage node and a stable external port, the
// tenant's views of them, version and storage changes, and compute resizes.
// A database is never a process of this server: its VM is booted by the
// worker program from the hidden application, and changes reach it only
// through replacement deployments and resize_volume tasks.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"
#include "internal/model/identity.h"

namespace quorvel::api::services {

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

// The address a tenant connects with, its password in it: shown by the
// creation answer, the record and a restore's answer.
std::string databaseConnectionString(const std::string& user, const std::string& password, const std::string& slug,
                                     const std::string& tenantSlug, const std::string& domain, int64_t port,
                                     const std::string& dbName);

// The tenant already has an application "db-<slug>".
class ErrDatabaseSlugTaken : public std::runtime_error {
 public:
  ErrDatabaseSlugTaken() : std::runtime_error("database slug already in use") {}
};

// The rows of one new database of the tenant for restores (no replicaOf)
// and replicas (replicaOf: the primary, whose storage node is avoided while
// another node qualifies): hidden application, volume, create_volume task
// and the databases row, committed together. Completes with the new
// database's id. Throws std::runtime_error with "unsupported postgres
// version", "slug must be at most N characters", "primary database has no
// execution cluster", "tenant default project has no execution cluster" or
// "no healthy node available to host the database"; ErrDatabaseSlugTaken;
// database and credential envelope errors as they come. Writes no event; a lookup it could not make
// is logged as a best-effort step. The caller answers its own client (every
// error is its 500).
async::Task<std::string> createDatabaseRecord(Server& s, ctx::Ctx c, model::Tenant tenant, std::string slug,
                                              std::string version, int64_t sizeMB,
                                              std::optional<std::string> replicaOf);

}  // namespace quorvel::api::services
