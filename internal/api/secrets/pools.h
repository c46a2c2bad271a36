#pragma once
// Secrets pools as operators and the edge gateway handle them: creation of a
// pool (a standalone member, or three members of one raft cluster), its
// raft snapshots saved to and restored from files on this host, and the
// lists of pools. A pool is never a process of this server: each member is
// a hidden application of the platform tenant on a volume of its own, which
// the worker program boots.
#include <cstdint>
#include <optional>
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::secrets {

// POST /admin/secretspool: 202 {"status","pool_id"} for a standalone pool,
// {"status","tier"} for a cluster.
async::Task<void> handleCreateSecretsPool(Server& s, Response& w, Request& r);
// POST /admin/secretspool/{id}/backup: 200 {"file","bytes"}.
async::Task<void> handleSecretsPoolBackup(Server& s, Response& w, Request& r);
// POST /admin/secretspool/{id}/restore: the newest snapshot of the pool put
// back; 200 {"file"}.
async::Task<void> handleSecretsPoolRestore(Server& s, Response& w, Request& r);
// GET /admin/secretspool: every pool row, deleted ones too, oldest first.
async::Task<void> handleAdminSecretsPools(Server& s, Response& w, Request& r);
// GET /v1/gateway/secretspool: the running pools with a deployment, in the
// credential's cluster.
async::Task<void> handleGatewaySecretsPools(Server& s, Response& w, Request& r);
// POST /v1/gateway/secretspool/{id}/backup: 200 {"ok":"true"}.
async::Task<void> handleGatewaySecretsPoolBackup(Server& s, Response& w, Request& r);

// One member of a pool, with its application, volume, create_volume task
// and pool row, all in one transaction. A cluster member brings the
// cluster's key, seal key, anchor flag and member 1's token; a standalone
// pool draws its own token.
struct SecretsMember {
  std::string slug;  // the row's slug: the pool's, or "<pool>-c<i>"
  std::string version;
  int64_t sizeMB = 0;
  std::string clusterID;  // the cluster of nodes the member is placed in
  std::optional<std::string> avoidNodeID;
  struct Raft {
    std::string clusterKey;
    std::string sealKey;
    bool anchor = false;
    std::string plainToken;   // member 1's
    std::string storedToken;  // member 1's, as stored
    std::string kekID;
  };
  std::optional<Raft> raft;
};
struct CreatedMember {
  std::string id;
  std::string nodeID;
  std::string plainToken;
  std::string storedToken;
  std::string kekID;
};
async::Task<CreatedMember> createSecretsRecord(Server& s, ctx::Ctx c, const SecretsMember& member);
// The three members of a cluster on three distinct nodes, member 1 the
// anchor. A failing member ends the creation; those before it stay.
async::Task<void> createSecretsCluster(Server& s, ctx::Ctx c, std::string slug, std::string version, int64_t sizeMB,
                                       std::string clusterID);

// The full path of the pool's newest snapshot file in dir, "" when none:
// only "<slug>-YYYYMMDD-HHMMSS.snap" counts, so another pool's files (a
// "main-c1" beside "main") and unfinished ones are never taken.
std::string latestSecretsSnapshot(const std::string& dir, const std::string& slug);

}  // namespace quorvel::api::secrets
