#pragma once
// Fixtures that write rows straight into a test database: the rows tenants
// and operators would have made (tenants, applications, deployments,
// volumes, service rows, clusters, enrollment tokens), and the duties of the
// worker program that shares the database with the server: placing a
// pending deployment with its boot task, queueing stop tasks, writing
// service rows, declaring nodes dead. Every statement that fails fails the
// calling test. And faults: statements of the server's that are made to
// fail, to show what a failure in the middle of its work leaves behind.
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testsupport {

// A statement parameter; nullopt is SQL NULL.
using SqlParam = std::optional<std::string>;
using SqlParams = std::vector<SqlParam>;

// Rows in text form; a NULL is nullopt.
struct SqlRows {
  std::vector<std::vector<SqlParam>> rows;
  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
  // The value at (row, col), "<null>" for NULL, "" past the end.
  std::string at(std::size_t row = 0, std::size_t col = 0) const;
};

class SqlWorker {
 public:
  // The seeded cluster every new tenant's default project, and every node
  // registered with the install token, belongs to.
  static constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";

  explicit SqlWorker(const std::string& url);
  ~SqlWorker();
  SqlWorker(const SqlWorker&) = delete;
  SqlWorker& operator=(const SqlWorker&) = delete;

  // One statement with $n parameters.
  SqlRows query(const std::string& sql, const SqlParams& params = {});
  // The first column of the first row ("<null>" for NULL, "" for no row).
  std::string value(const std::string& sql, const SqlParams& params = {});

  // ---- rows of the tenant's and operator's side ----
  // A tenant (its default project comes with it, in the default cluster).
  std::string insertTenant(const std::string& slug);
  // An application of the tenant's default project; memory, vCPUs and
  // replicas as given.
  std::string insertApp(const std::string& tenantID, const std::string& slug, const std::string& image = "nginx:1",
                        const std::string& restartPolicy = "always", int memoryMiB = 512, int vcpus = 2);
  // A deployment of the application in the given status, optionally placed.
  struct DeploymentRow {
    std::string status = "pending";
    SqlParam nodeID;
    SqlParam vmID;
    SqlParam vmIP;
    SqlParam volumeID;
    SqlParam replacementOf;
    SqlParam revisionID;
    int attempts = 0;
    int replicaIndex = 1;
  };
  std::string insertDeployment(const std::string& appID, const DeploymentRow& row);
  std::string insertDeployment(const std::string& appID, const std::string& status = "pending",
                               SqlParam nodeID = std::nullopt, SqlParam vmIP = std::nullopt);
  // A volume of the application (its tenant's) on the node.
  std::string insertVolume(const std::string& appID, const std::string& status, SqlParam nodeID = std::nullopt,
                           int sizeMB = 1024);
  // A cluster in the default datacenter.
  std::string insertCluster(const std::string& slug);
  // A node row as a registration would leave it, with a token digest of
  // its own; returns the id.
  std::string insertNode(const std::string& hostname, const std::string& status = "ready",
                         SqlParam clusterID = std::string(kDefaultCluster));
  // An enrollment token of the cluster (its digest stored), expiring after
  // the given seconds (negative: already expired), used or not.
  void insertEnrollmentToken(const std::string& clusterID, const std::string& token, int expiresInSeconds = 3600,
                             bool used = false);

  // ---- the worker program's duties ----
  // A pending task for the node; its cluster from the schema's trigger
  // unless given.
  std::string insertTask(const std::string& nodeID, const std::string& type, const std::string& payload = "{}",
                         SqlParam deploymentID = std::nullopt);
  std::string insertTaskInCluster(const std::string& nodeID, const std::string& type, SqlParam clusterID,
                                  const std::string& payload = "{}");
  // Places a pending deployment on the node: status scheduled, the node,
  // the sizing snapshot of its application, and a boot_vm task with its id
  // (returned).
  std::string scheduleDeployment(const std::string& deploymentID, const std::string& nodeID);
  // A stop_vm task for every stopping deployment that has a node and no
  // live task; returns the new task ids.
  std::vector<std::string> queueStops();
  // A service row (table: databases, caches, secrets_pools, s3_pools,
  // registry_pools) of the application, pointing at the deployment; the
  // returned id is the row's.
  std::string insertServiceRow(const std::string& table, const std::string& appID, SqlParam deploymentID,
                               const std::string& status = "provisioning", SqlParam volumeID = std::nullopt);
  void markNodeDead(const std::string& nodeID);

  // ---- faults ----
  // From now on every statement that writes a matching row of the table
  // fails with the SQLSTATE (a row trigger of the test database): event
  // "INSERT" or "UPDATE", when a condition on NEW ("" for every row). A
  // unique violation can name the constraint it claims, with the text the
  // server would write for a real one. clearFaults drops every fault.
  struct Fault {
    std::string table{};
    std::string event{};
    std::string when{};
    std::string sqlstate = "XX000";
    std::string constraint{};
  };
  void injectFault(const Fault& fault);
  void clearFaults();

 private:
  PGconn* conn_;
  int seq_ = 0;  // suffix of generated slugs
  std::vector<std::pair<std::string, std::string>> faults_;  // table, trigger
};

}  // namespace quorvel::testsupport
