/*
 * Gives fixtures a libpq connection that writes rows straight into the database. query runs one
 * parameterized statement into SqlRows, and value takes its first cell. Most insert helpers are
 * one statement with RETURNING id read through value. Inserts tied to an application take
 * tenant_id (and, for deployments, image) from the apps row, so an unknown appID inserts nothing
 * and returns "" with no test failure. Faults are row triggers sharing one trigger function;
 * faults_ remembers each trigger and its table for clearFaults, and seq_ keeps trigger names and
 * service slugs distinct within one worker.
 */
#include "tests/support/sql_worker.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvel::testsupport {

// Past either bound gives "" rather than throwing, so value and queueStops can read an empty
// result without a check.
std::string SqlRows::at(std::size_t row, std::size_t col) const {
  if (row >= rows.size() || col >= rows[row].size()) return "";
  return rows[row][col].value_or("<null>");
}

// Unlike Sql, a failed connection frees the handle and throws, so no SqlWorker is ever built
// around a failed connection and the destructor never sees one.
SqlWorker::SqlWorker(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string err = PQerrorMessage(conn_);
    PQfinish(conn_);
    throw std::runtime_error("sql worker: " + err);
  }
}

SqlWorker::~SqlWorker() { PQfinish(conn_); }

SqlRows SqlWorker::query(const std::string& sql, const SqlParams& params) {
  std::vector<const char*> values;
  // A nullopt becomes a null pointer, which PQexecParams sends as SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
  SqlRows out;
  const ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(res); ++i) {
      std::vector<SqlParam> row;
      for (int j = 0; j < PQnfields(res); ++j) {
        // A NULL cell stays nullopt in rows; only at turns it into "<null>", so code reading rows
        // directly can still tell NULL from that text.
        row.push_back(PQgetisnull(res, i, j) ? SqlParam() : SqlParam(PQgetvalue(res, i, j)));
      }
      out.rows.push_back(std::move(row));
    }
  } else if (st != PGRES_COMMAND_OK) {
    // The failure is recorded, not thrown: out stays empty and value returns "".
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
  }
  PQclear(res);
  return out;
}

// No row and a failed statement both give "" here, and this adds no failure of its own.
std::string SqlWorker::value(const std::string& sql, const SqlParams& params) { return query(sql, params).at(0, 0); }

std::string SqlWorker::insertTenant(const std::string& slug) {
  // $1 fills both name and slug. api_key_hash is the digest of a random UUID that is never
  // returned, so no caller holds a matching key.
  return value(
      "INSERT INTO tenants (id, name, slug, api_key_hash) "
      "VALUES (gen_random_uuid(), $1, $1, sha256(convert_to(gen_random_uuid()::text, 'UTF8'))) RETURNING id",
      {slug});
}

std::string SqlWorker::insertApp(const std::string& tenantID, const std::string& slug, const std::string& image,
                                 const std::string& restartPolicy, int memoryMiB, int vcpus) {
  // The numbers go as text parameters; the server reads them with the types of their columns.
  return value(
      "INSERT INTO apps (id, tenant_id, name, slug, image, restart_policy, memory_mib, vcpus) "
      "VALUES (gen_random_uuid(), $1, $2, $2, $3, $4, $5, $6) RETURNING id",
      {tenantID, slug, image, restartPolicy, std::to_string(memoryMiB), std::to_string(vcpus)});
}

std::string SqlWorker::insertDeployment(const std::string& appID, const DeploymentRow& row) {
  // INSERT ... SELECT from apps copies tenant_id and image from the application, so the row exists
  // only if the app does; $1 is used only for that lookup.
  return value(
      "INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_id, vm_ip, volume_id, "
      "replacement_of, revision_id, attempts, replica_index) "
      "SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, $2, $3, $4, $5, $6, $7, $8, $9, $10 "
      "FROM apps a WHERE a.id = $1 RETURNING id",
      {appID, row.status, row.nodeID, row.vmID, row.vmIP, row.volumeID, row.replacementOf, row.revisionID,
       std::to_string(row.attempts), std::to_string(row.replicaIndex)});
}

// Every other DeploymentRow field keeps its default: no VM id, volume, replacement or revision,
// attempts 0, replica index 1.
std::string SqlWorker::insertDeployment(const std::string& appID, const std::string& status, SqlParam nodeID,
                                        SqlParam vmIP) {
  DeploymentRow row;
  row.status = status;
  row.nodeID = std::move(nodeID);
  row.vmIP = std::move(vmIP);
  return insertDeployment(appID, row);
}

std::string SqlWorker::insertVolume(const std::string& appID, const std::string& status, SqlParam nodeID,
                                    int sizeMB) {
  // Parameters are not in column order: $2 is the size, $3 the status, $4 the node; the tenant
  // comes from the application.
  return value(
      "INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, node_id) "
      "SELECT gen_random_uuid(), a.tenant_id, a.id, $2, $3, $4 FROM apps a WHERE a.id = $1 RETURNING id",
      {appID, std::to_string(sizeMB), status, std::move(nodeID)});
}

std::string SqlWorker::insertCluster(const std::string& slug) {
  return value(
      "INSERT INTO clusters (id, datacenter_id, slug, name) "
      "VALUES (gen_random_uuid(), '00000000-0000-0000-0000-000000000001', $1, $1) RETURNING id",
      {slug});
}

std::string SqlWorker::insertNode(const std::string& hostname, const std::string& status, SqlParam clusterID) {
  // capacity is a fixed JSON object and token_hash the digest of a random UUID, so no token for
  // the node is known; a nullopt clusterID stores NULL.
  return value(
      "INSERT INTO nodes (id, hostname, status, token_hash, cluster_id, capacity) "
      "VALUES (gen_random_uuid(), $1, $2, sha256(convert_to(gen_random_uuid()::text, 'UTF8')), $3, "
      "'{\"max_vms\": 150}') RETURNING id",
      {hostname, status, std::move(clusterID)});
}

void SqlWorker::insertEnrollmentToken(const std::string& clusterID, const std::string& token, int expiresInSeconds,
                                      bool used) {
  // Uses query since nothing is returned. Only the SHA-256 digest of the token is stored; expiry
  // is now() plus $3 seconds, so a negative count gives a past time; the CASE has no ELSE, so
  // used_at stays NULL when $4 is false.
  query(
      "INSERT INTO cluster_install_tokens (id, cluster_id, token_hash, expires_at, used_at) "
      "VALUES (gen_random_uuid(), $1, sha256(convert_to($2, 'UTF8')), now() + make_interval(secs => $3), "
      "CASE WHEN $4 THEN now() END)",
      {clusterID, token, std::to_string(expiresInSeconds), used ? "true" : "false"});
}

std::string SqlWorker::insertTask(const std::string& nodeID, const std::string& type, const std::string& payload,
                                  SqlParam deploymentID) {
  // payload is cast to jsonb, so text that is not JSON fails the statement and the test;
  // cluster_id is not named in the insert.
  return value(
      "INSERT INTO tasks (id, node_id, type, payload, deployment_id) "
      "VALUES (gen_random_uuid(), $1, $2, $3::jsonb, $4) RETURNING id",
      {nodeID, type, payload, std::move(deploymentID)});
}

std::string SqlWorker::insertTaskInCluster(const std::string& nodeID, const std::string& type, SqlParam clusterID,
                                           const std::string& payload) {
  // The trigger fills only a missing cluster: insert with a placeholder of
  // the node's own, then set what the case needs (NULL included).
  const std::string id = insertTask(nodeID, type, payload);
  query("UPDATE tasks SET cluster_id = $2 WHERE id = $1", {id, std::move(clusterID)});
  return id;
}

std::string SqlWorker::scheduleDeployment(const std::string& deploymentID, const std::string& nodeID) {
  // UPDATE ... FROM apps copies the application's memory_mib and vcpus onto the deployment at this
  // moment; later changes to the app do not reach it.
  query(
      "UPDATE deployments d SET status = 'scheduled', node_id = $2, memory_mib = a.memory_mib, vcpus = a.vcpus, "
      "updated_at = now() FROM apps a WHERE a.id = d.app_id AND d.id = $1",
      {deploymentID, nodeID});
  // Runs whatever the update matched, so a boot_vm task is added even for an id that matched no
  // deployment; the id goes both into the payload and into deployment_id.
  return insertTask(nodeID, "boot_vm", "{\"deployment_id\":\"" + deploymentID + "\"}", deploymentID);
}

std::vector<std::string> SqlWorker::queueStops() {
  // A deployment qualifies only when stopping, placed on a node, and with no pending, claimed or
  // running task, so calling this again right after queues nothing new.
  SqlRows rows = query(
      "INSERT INTO tasks (id, node_id, type, payload, deployment_id) "
      "SELECT gen_random_uuid(), d.node_id, 'stop_vm', jsonb_build_object('deployment_id', d.id, 'vm_id', d.vm_id), "
      "d.id FROM deployments d WHERE d.status = 'stopping' AND d.node_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM tasks t WHERE t.deployment_id = d.id "
      "AND t.status IN ('pending', 'claimed', 'running')) RETURNING id");
  std::vector<std::string> ids;
  // at(i) reads column 0 of row i, the RETURNING id.
  for (std::size_t i = 0; i < rows.size(); ++i) ids.push_back(rows.at(i));
  return ids;
}

std::string SqlWorker::insertServiceRow(const std::string& table, const std::string& appID, SqlParam deploymentID,
                                        const std::string& status, SqlParam volumeID) {
  // For example, the third call on a worker for caches gives caches-3- followed by the first eight
  // characters of appID; the counter keeps slugs distinct when one app gets several rows of a
  // table.
  const std::string slug = table + "-" + std::to_string(++seq_) + "-" + appID.substr(0, 8);
  // One list serves every table: $1 app, $2 slug, $3 deployment, $4 status, $5 volume; each
  // statement picks them by number and adds its own fixed version, image, size and credentials.
  const SqlParams params{appID, slug, std::move(deploymentID), status, std::move(volumeID)};
  if (table == "databases") {
    return value(
        "INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, deployment_id, "
        "db_user, db_password, db_name, volume_id) "
        "SELECT gen_random_uuid(), a.tenant_id, a.id, $2, '16', 'postgres:16', 1024, $4, $3, 'u', 'p', 'd', $5 "
        "FROM apps a WHERE a.id = $1 RETURNING id",
        params);
  }
  if (table == "caches") {
    return value(
        "INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, deployment_id, "
        "password, volume_id) "
        "SELECT gen_random_uuid(), a.tenant_id, a.id, $2, '8', 'valkey:8', 256, $4, $3, 'p', $5 "
        "FROM apps a WHERE a.id = $1 RETURNING id",
        params);
  }
  if (table == "secrets_pools") {
    return value(
        "INSERT INTO secrets_pools (id, tenant_id, app_id, slug, version, image, size_mb, status, deployment_id, "
        "volume_id) "
        "SELECT gen_random_uuid(), a.tenant_id, a.id, $2, '1', 'secrets:1', 256, $4, $3, $5 "
        "FROM apps a WHERE a.id = $1 RETURNING id",
        params);
  }
  if (table == "s3_pools") {
    return value(
        "INSERT INTO s3_pools (id, tenant_id, app_id, slug, version, image, size_mb, status, deployment_id, "
        "admin_token, volume_id) "
        "SELECT gen_random_uuid(), a.tenant_id, a.id, $2, '1', 's3:1', 1024, $4, $3, 't', $5 "
        "FROM apps a WHERE a.id = $1 RETURNING id",
        params);
  }
  if (table == "registry_pools") {
    return value(
        "INSERT INTO registry_pools (id, tenant_id, app_id, slug, status, deployment_id, volume_id) "
        "SELECT gen_random_uuid(), a.tenant_id, a.id, $2, $4, $3, $5 FROM apps a WHERE a.id = $1 RETURNING id",
        params);
  }
  // Any other table name records a failure and returns "" without touching the database.
  ADD_FAILURE() << "no service table " << table;
  return "";
}

void SqlWorker::markNodeDead(const std::string& nodeID) {
  query("UPDATE nodes SET status = 'dead' WHERE id = $1", {nodeID});
}

void SqlWorker::injectFault(const Fault& fault) {
  // CREATE OR REPLACE lets each call redefine the one function; it raises with the SQLSTATE,
  // constraint and message passed as trigger arguments, which is how a single function serves
  // every fault.
  query(
      "CREATE OR REPLACE FUNCTION quorvel_test_fault() RETURNS trigger LANGUAGE plpgsql AS $$ "
      "BEGIN RAISE EXCEPTION USING ERRCODE = TG_ARGV[0], CONSTRAINT = TG_ARGV[1], MESSAGE = TG_ARGV[2]; END $$");
  // seq_ is also used by insertServiceRow; each call increments it, so trigger names never repeat
  // within one worker.
  const std::string name = "quorvel_test_fault_" + std::to_string(++seq_);
  // With a constraint, the message copies the wording of a real unique violation so code matching
  // on the text sees one; without, it names the table.
  const std::string message = fault.constraint.empty()
                                  ? "injected fault on " + fault.table
                                  : "duplicate key value violates unique constraint \"" + fault.constraint + "\"";
  // Trigger arguments are literals of the statement; the test's own
  // constants go in quoted.
  auto literal = [this](const std::string& text) {
    // PQescapeLiteral returns a quoted, escaped copy allocated by libpq, which is freed with
    // PQfreemem once copied into out.
    char* quoted = PQescapeLiteral(conn_, text.c_str(), text.size());
    std::string out(quoted);
    PQfreemem(quoted);
    return out;
  };
  // BEFORE ... FOR EACH ROW raises before the row is written, failing the whole statement; when,
  // if given, becomes a WHEN clause on NEW so only matching rows fail.
  query("CREATE TRIGGER " + name + " BEFORE " + fault.event + " ON " + fault.table + " FOR EACH ROW " +
        (fault.when.empty() ? "" : "WHEN (" + fault.when + ") ") + "EXECUTE FUNCTION quorvel_test_fault(" +
        literal(fault.sqlstate) + ", " + literal(fault.constraint) + ", " + literal(message) + ")");
  // Recorded only after the trigger was created, for clearFaults to drop.
  faults_.emplace_back(fault.table, name);
}

void SqlWorker::clearFaults() {
  // faults_ is emptied afterwards, so a second call drops nothing.
  for (const auto& [table, name] : faults_) query("DROP TRIGGER IF EXISTS " + name + " ON " + table);
  faults_.clear();
}

}  // namespace quorvel::testsupport
