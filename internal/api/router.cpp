#include "internal/api/router.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "internal/api/accounts.h"
#include "internal/api/agent.h"
#include "internal/api/app_images.h"
#include "internal/api/backups.h"
#include "internal/api/apps.h"
#include "internal/api/apps_delete.h"
#include "internal/api/apps_update.h"
#include "internal/api/custom_domains.h"
#include "internal/api/agent.h"
#include "internal/api/branding.h"
#include "internal/api/caches.h"
#include "internal/api/databases.h"
#include "internal/api/deployments.h"
#include "internal/api/events.h"
#include "internal/api/gateway.h"
#include "internal/api/git.h"
#include "internal/api/health.h"
#include "internal/api/logs.h"
#include "internal/api/noc_accounts.h"
#include "internal/api/projects.h"
#include "internal/api/project_network.h"
#include "internal/api/registries.h"
#include "internal/api/server.h"
#include "internal/api/service_tokens.h"
#include "internal/api/tls.h"
#include "internal/api/volumes.h"
#include "internal/api/zip.h"
#include "internal/http/mux.h"
#include "internal/nocpanel/nocpanel.h"
#include "internal/panel/panel.h"

namespace quorvel::api {

namespace {

using L = Listener;
using K = ChainElement::Kind;

ChainElement rate(double burst, double perSecond) { return {K::RateLimit, "", burst, perSecond}; }
ChainElement op(const char* role) { return {K::Operator, role}; }
ChainElement human(const char* role) { return {K::HumanOperator, role}; }
const ChainElement kTenant{K::Tenant};
const ChainElement kArtifact{K::Artifact};
const ChainElement kGatewayToken{K::GatewayToken};
const ChainElement kGatewayCluster{K::GatewayCluster};
const ChainElement kNode{K::Node};

// Public and internal rows in the order of their tables; operator rows in the
// order the operator listener registers them (by area of the API). Each
// operator row marked alsoPublic is registered a second time on the public
// listener.
const std::vector<RouteRow> kRoutes = {
    // ---- public listener ----
    {L::Public, "POST /v1/tenants", {}, "handleCreateTenant", "", 1},
    {L::Public, "POST /v1/logout", {}, "handleLogout", "", 1},
    {L::Public, "GET /healthz", {}, "handleHealthz", "", 1},
    {L::Public, "GET /version", {}, "handleVersion", "", 1},
    {L::Public, "GET /metrics", {}, "handleMetrics", "", 7, Presence::OutsideProd},
    // Unauthenticated attempts, limited per client address.
    {L::Public, "POST /v1/signup", {rate(6, 0.5)}, "handleSignup", "", 1},
    {L::Public, "POST /v1/login", {rate(10, 1)}, "handleLogin", "", 1},
    {L::Public, "GET /v1/branding", {rate(50, 10)}, "handleBranding", "", 1},
    // The tenant API.
    {L::Public, "GET /v1/me", {kTenant}, "handleMe", "", 1},
    {L::Public, "POST /v1/me/rotate-key", {kTenant}, "handleRotateKey", "", 1},
    {L::Public, "GET /v1/me/metrics", {kTenant}, "handleMeMetrics", "", 7},
    {L::Public, "GET /v1/me/events", {kTenant}, "handleMeEvents", "", 1},
    {L::Public, "POST /v1/projects", {kTenant}, "handleCreateProject", "", 3},
    {L::Public, "GET /v1/projects", {kTenant}, "handleListProjects", "", 3},
    {L::Public, "GET /v1/projects/{id}", {kTenant}, "handleGetProject", "", 3},
    {L::Public, "DELETE /v1/projects/{id}", {kTenant}, "handleDeleteProject", "", 3},
    {L::Public, "POST /v1/apps", {kTenant}, "handleCreateApp", "", 3},
    {L::Public, "GET /v1/apps", {kTenant}, "handleListApps", "", 3},
    {L::Public, "GET /v1/apps/{id}", {kTenant}, "handleGetApp", "", 3},
    {L::Public, "DELETE /v1/apps/{id}", {kTenant}, "handleDeleteApp", "", 3},
    {L::Public, "POST /v1/apps/{id}/deployments", {kTenant}, "handleCreateDeployment", "", 2},
    {L::Public, "GET /v1/apps/{id}/deployments", {kTenant}, "handleListDeployments", "", 2},
    {L::Public, "GET /v1/deployments/{id}", {kTenant}, "handleGetDeployment", "", 2},
    {L::Public, "DELETE /v1/deployments/{id}", {kTenant}, "handleDeleteDeployment", "", 2},
    {L::Public, "POST /v1/apps/{id}/custom-domains", {kTenant}, "handleCreateCustomDomain", "", 3},
    {L::Public, "GET /v1/apps/{id}/custom-domains", {kTenant}, "handleListCustomDomains", "", 3},
    {L::Public, "DELETE /v1/apps/{id}/custom-domains/{domain}", {kTenant}, "handleDeleteCustomDomain", "", 3},
    {L::Public, "POST /v1/apps/{id}/volumes", {kTenant}, "handleCreateVolume", "", 3},
    {L::Public, "GET /v1/apps/{id}/volumes", {kTenant}, "handleListVolumes", "", 3},
    {L::Public, "DELETE /v1/apps/{id}/volumes/{volume}", {kTenant}, "handleDeleteVolume", "", 3},
    {L::Public, "PATCH /v1/apps/{id}/volumes/{volume}/autoscale", {kTenant}, "handlePatchVolumeAutoscale", "", 3},
    {L::Public, "PATCH /v1/apps/{id}", {kTenant}, "handlePatchApp", "", 3},
    {L::Public, "POST /v1/apps/{id}/redeploy", {kTenant}, "handleRedeployApp", "", 3},
    {L::Public, "GET /v1/apps/{id}/images", {kTenant}, "handleListAppImages", "", 3},
    {L::Public, "POST /v1/apps/{id}/images", {kTenant}, "handleAddAppImage", "", 3},
    {L::Public, "POST /v1/apps/{id}/transfer", {kTenant}, "handleTransferApp", "", 3},
    {L::Public, "GET /v1/apps/{id}/logs", {kTenant}, "handleAppLogs", "", 2},
    {L::Public, "GET /v1/deployments/{id}/logs", {kTenant}, "handleDeploymentLogs", "", 2},
    {L::Public, "GET /v1/databases/versions", {kTenant}, "handleDatabaseVersions", "", 4},
    {L::Public, "POST /v1/databases", {kTenant}, "handleCreateDatabase", "", 4},
    {L::Public, "GET /v1/databases", {kTenant}, "handleListDatabases", "", 4},
    {L::Public, "GET /v1/databases/{id}", {kTenant}, "handleGetDatabase", "", 4},
    {L::Public, "PATCH /v1/databases/{id}", {kTenant}, "handlePatchDatabase", "", 4},
    {L::Public, "POST /v1/databases/{id}/resize", {kTenant}, "handleResizeDatabase", "", 4},
    {L::Public, "POST /v1/databases/{id}/backup", {kTenant}, "handleDatabaseBackup", "", 4},
    {L::Public, "POST /v1/databases/{id}/restore", {kTenant}, "handleRestoreDatabase", "", 4},
    {L::Public, "POST /v1/databases/{id}/replicas", {kTenant}, "handleCreateReplica", "", 4},
    {L::Public, "POST /v1/databases/{id}/promote", {kTenant}, "handlePromoteReplica", "", 4},
    {L::Public, "DELETE /v1/databases/{id}", {kTenant}, "handleDeleteDatabase", "", 4},
    {L::Public, "GET /v1/caches/versions", {kTenant}, "handleCacheVersions", "", 4},
    {L::Public, "POST /v1/caches", {kTenant}, "handleCreateCache", "", 4},
    {L::Public, "GET /v1/caches", {kTenant}, "handleListCaches", "", 4},
    {L::Public, "GET /v1/caches/{id}", {kTenant}, "handleGetCache", "", 4},
    {L::Public, "PATCH /v1/caches/{id}", {kTenant}, "handlePatchCache", "", 4},
    {L::Public, "POST /v1/caches/{id}/resize", {kTenant}, "handleResizeCache", "", 4},
    {L::Public, "POST /v1/caches/{id}/backup", {kTenant}, "handleCacheBackup", "", 4},
    {L::Public, "POST /v1/caches/{id}/restore", {kTenant}, "handleRestoreCache", "", 4},
    {L::Public, "POST /v1/caches/{id}/failover", {kTenant}, "handlePromoteCache", "", 4},
    {L::Public, "GET /v1/caches/{id}/ca", {kTenant}, "handleCacheCA", "", 4},
    {L::Public, "DELETE /v1/caches/{id}", {kTenant}, "handleDeleteCache", "", 4},
    {L::Public, "GET /v1/secrets/versions", {kTenant}, "handleSecretsVersions", "", 5},
    {L::Public, "POST /v1/secrets", {kTenant}, "handleCreateSecret", "", 5},
    {L::Public, "GET /v1/secrets", {kTenant}, "handleListSecrets", "", 5},
    {L::Public, "GET /v1/secrets/{id}", {kTenant}, "handleGetSecret", "", 5},
    {L::Public, "PATCH /v1/secrets/{id}", {kTenant}, "handlePatchSecret", "", 5},
    {L::Public, "POST /v1/secrets/{id}/rotate", {kTenant}, "handleRotateSecret", "", 5},
    {L::Public, "DELETE /v1/secrets/{id}", {kTenant}, "handleDeleteSecret", "", 5},
    {L::Public, "GET /v1/kms/keys", {kTenant}, "handleListKmsKeys", "", 5},
    {L::Public, "POST /v1/kms/keys", {kTenant}, "handleCreateKmsKey", "", 5},
    {L::Public, "POST /v1/kms/keys/{id}/encrypt", {kTenant}, "handleKmsEncrypt", "", 5},
    {L::Public, "POST /v1/kms/keys/{id}/decrypt", {kTenant}, "handleKmsDecrypt", "", 5},
    {L::Public, "DELETE /v1/kms/keys/{id}", {kTenant}, "handleDeleteKmsKey", "", 5},
    {L::Public, "GET /v1/buckets", {kTenant}, "handleListBuckets", "", 5},
    {L::Public, "POST /v1/buckets", {kTenant}, "handleCreateBucket", "", 5},
    {L::Public, "GET /v1/buckets/{id}", {kTenant}, "handleGetBucket", "", 5},
    {L::Public, "PATCH /v1/buckets/{id}", {kTenant}, "handlePatchBucket", "", 5},
    {L::Public, "DELETE /v1/buckets/{id}", {kTenant}, "handleDeleteBucket", "", 5},
    {L::Public, "GET /v1/buckets/{id}/keys", {kTenant}, "handleListBucketKeys", "", 5},
    {L::Public, "POST /v1/buckets/{id}/keys", {kTenant}, "handleCreateBucketKey", "", 5},
    {L::Public, "POST /v1/buckets/{id}/keys/{keyId}/rotate", {kTenant}, "handleRotateBucketKey", "", 5},
    {L::Public, "DELETE /v1/buckets/{id}/keys/{keyId}", {kTenant}, "handleDeleteBucketKey", "", 5},
    // Source deployments, refused in production once the tenant is known.
    {L::Public, "POST /v1/apps/{id}/deployments/zip", {kTenant, kArtifact}, "handleZipDeploy", "", 3},
    {L::Public, "GET /v1/apps/{id}/git", {kTenant, kArtifact}, "handleEnableGit", "", 3},
    {L::Public, "POST /v1/apps/{id}/git", {kTenant, kArtifact}, "handleEnableGit", "", 3},
    // git smart HTTP authenticates its client itself.
    {L::Public, "/git/", {kArtifact}, "handleGitSmart", "", 3},
    // Single-datacenter administration, behind the global gateway token.
    {L::Public, "GET /admin/overview", {kGatewayToken}, "handleAdminOverview", "", 7},
    {L::Public, "GET /admin/metrics", {kGatewayToken}, "handleAdminMetrics", "", 7},
    {L::Public, "GET /admin/tenants", {kGatewayToken}, "handleAdminTenants", "", 7},
    {L::Public, "GET /admin/apps", {kGatewayToken}, "handleAdminApps", "", 7},
    {L::Public, "GET /admin/deployments", {kGatewayToken}, "handleAdminDeployments", "", 7},
    {L::Public, "GET /admin/tasks", {kGatewayToken}, "handleAdminTasks", "", 7},
    {L::Public, "GET /admin/volumes", {kGatewayToken}, "handleAdminVolumes", "", 7},
    {L::Public, "GET /admin/caches", {kGatewayToken}, "handleAdminCaches", "", 7},
    {L::Public, "GET /admin/secrets", {kGatewayToken}, "handleAdminSecrets", "", 5},
    {L::Public, "GET /admin/kmskeys", {kGatewayToken}, "handleAdminKmsKeys", "", 5},
    {L::Public, "GET /admin/secretspool", {kGatewayToken}, "handleAdminSecretsPools", "", 5},
    {L::Public, "POST /admin/secretspool", {kGatewayToken}, "handleCreateSecretsPool", "", 5},
    {L::Public, "POST /admin/secretspool/{id}/backup", {kGatewayToken}, "handleSecretsPoolBackup", "", 5},
    {L::Public, "POST /admin/secretspool/{id}/restore", {kGatewayToken}, "handleSecretsPoolRestore", "", 5},
    {L::Public, "GET /admin/s3pool", {kGatewayToken}, "handleAdminS3Pool", "", 5},
    {L::Public, "GET /admin/buckets", {kGatewayToken}, "handleAdminBuckets", "", 5},
    {L::Public, "GET /admin/buckets/{id}", {kGatewayToken}, "handleAdminBucketDetail", "", 5},
    {L::Public, "GET /admin/alerts", {kGatewayToken}, "handleAdminAlerts", "", 7},
    {L::Public, "GET /admin/nodes", {kGatewayToken}, "handleListNodes", "", 2},
    {L::Public, "POST /admin/nodes/{id}/drain", {kGatewayToken}, "handleDrainNode", "", 2},
    {L::Public, "POST /admin/nodes/{id}/undrain", {kGatewayToken}, "handleUndrainNode", "", 2},
    {L::Public, "GET /admin/registry/stats", {kGatewayToken}, "handleRegistryStats", "", 3},
    {L::Public, "GET /admin/registry/repos", {kGatewayToken}, "handleListRegistryRepos", "", 3},
    {L::Public, "POST /admin/registry/repos/delete", {kGatewayToken}, "handleDeleteRegistryRepo", "", 3},
    {L::Public, "POST /admin/registry/gc", {kGatewayToken}, "handleRegistryGC", "", 3},
    {L::Public, "GET /admin/registry/credentials", {kGatewayToken}, "handleListRegistryCredentials", "", 3},
    {L::Public, "POST /admin/registry/credentials", {kGatewayToken}, "handleCreateRegistryCredential", "", 3},
    {L::Public, "DELETE /admin/registry/credentials/{name}", {kGatewayToken}, "handleDeleteRegistryCredential", "", 3},
    {L::Public, "GET /metrics", {kGatewayToken}, "handleMetrics", "", 7, Presence::ProdOnly},
    // The tenant console; the Grafana proxy checks the gateway token itself.
    {L::Public, "/panel/", {}, "panel.serveDist", "/panel/", 8},
    {L::Public, "/", {}, "panel.serveDist", "/", 8},
    {L::Public, "/admin/grafana/", {}, "adminGrafanaHandler", "", 7},

    // ---- internal listener ----
    // Node agents.
    {L::Internal, "POST /agent/nodes/register", {rate(10, 2)}, "handleRegisterNode", "", 2},
    {L::Internal, "POST /agent/nodes/{id}/heartbeat", {kNode}, "handleHeartbeat", "", 2},
    {L::Internal, "GET /agent/nodes/{id}/project-peers", {kNode}, "handleAgentProjectPeers", "", 2},
    {L::Internal, "GET /agent/nodes/{id}/tasks/next", {kNode}, "handleNextTask", "", 2},
    {L::Internal, "POST /agent/tasks/{id}/status", {kNode}, "handleTaskStatus", "", 2},
    {L::Internal, "POST /agent/deployments/{id}/crashed", {kNode}, "handleDeploymentCrashed", "", 2},
    {L::Internal, "GET /agent/databases", {kNode}, "handleAgentDatabase", "", 4},
    {L::Internal, "GET /agent/caches", {kNode}, "handleAgentCache", "", 4},
    {L::Internal, "GET /agent/secrets", {kNode}, "handleAgentSecrets", "", 5},
    {L::Internal, "GET /agent/cache-backups/{name}", {kNode}, "handleAgentCacheBackup", "", 4},
    {L::Internal, "POST /agent/build-logs", {kNode}, "handleBuildLogs", "", 2},
    // Gateway feeds, scoped by the credential's cluster.
    {L::Internal, "GET /v1/gateway/routes", {kGatewayCluster}, "handleGatewayRoutes", "", 2},
    {L::Internal, "GET /v1/gateway/custom-domains", {kGatewayCluster}, "handleGatewayCustomDomains", "", 3},
    {L::Internal, "GET /v1/gateway/databases", {kGatewayCluster}, "handleGatewayDatabases", "", 4},
    {L::Internal, "GET /v1/gateway/caches", {kGatewayCluster}, "handleGatewayCaches", "", 4},
    {L::Internal, "GET /v1/gateway/secretspool", {kGatewayCluster}, "handleGatewaySecretsPools", "", 5},
    {L::Internal, "GET /v1/gateway/s3", {kGatewayCluster}, "handleGatewayS3", "", 5},
    // Gateway callbacks, the git hook, registry and node administration.
    {L::Internal, "POST /v1/gateway/custom-domains/{id}/status", {kGatewayToken}, "handleCustomDomainStatus", "", 3},
    {L::Internal, "POST /v1/gateway/databases/{id}/backup", {kGatewayToken}, "handleDatabaseBackupDone", "", 4},
    {L::Internal, "POST /v1/gateway/caches/{id}/backup", {kGatewayToken}, "handleCacheBackupDone", "", 4},
    {L::Internal, "POST /v1/gateway/secretspool/{id}/backup", {kGatewayToken}, "handleGatewaySecretsPoolBackup", "", 5},
    {L::Internal, "GET /v1/registries/repos", {kGatewayToken}, "handleListRegistryRepos", "", 3},
    {L::Internal, "DELETE /v1/registries/repos", {kGatewayToken}, "handleDeleteRegistryRepo", "", 3},
    {L::Internal, "GET /v1/registries/stats", {kGatewayToken}, "handleRegistryStats", "", 3},
    {L::Internal, "POST /v1/registries/gc", {kGatewayToken}, "handleRegistryGC", "", 3},
    {L::Internal, "POST /v1/registries/credentials", {kGatewayToken}, "handleCreateRegistryCredential", "", 3},
    {L::Internal, "GET /v1/registries/credentials", {kGatewayToken}, "handleListRegistryCredentials", "", 3},
    {L::Internal, "DELETE /v1/registries/credentials/{name}", {kGatewayToken}, "handleDeleteRegistryCredential", "", 3},
    {L::Internal, "POST /v1/gateway/git-received", {kGatewayToken}, "handleGitReceived", "", 3},
    {L::Internal, "GET /v1/nodes", {kGatewayToken}, "handleListNodes", "", 2},
    {L::Internal, "POST /v1/nodes/{id}/drain", {kGatewayToken}, "handleDrainNode", "", 2},
    {L::Internal, "POST /v1/nodes/{id}/undrain", {kGatewayToken}, "handleUndrainNode", "", 2},
    // No chain here: "/metrics" is open on this listener whatever the environment.
    {L::Internal, "GET /healthz", {}, "handleHealthz", "", 1},
    {L::Internal, "GET /version", {}, "handleVersion", "", 1},
    {L::Internal, "GET /metrics", {}, "handleMetrics", "", 7},

    // ---- operator listener ----
    {L::Operator, "POST /v1/noc/bootstrap", {rate(5, 0.5)}, "handleNocBootstrap", "", 1, Presence::Always, true},
    {L::Operator, "POST /v1/noc/login", {rate(10, 1)}, "handleNocLogin", "", 1, Presence::Always, true},
    {L::Operator, "POST /v1/noc/logout", {}, "handleNocLogout", "", 1, Presence::Always, true},
    {L::Operator, "GET /v1/noc/me", {}, "handleNocMe", "", 1, Presence::Always, true},
    {L::Operator, "GET /v1/noc/overview", {op("observer")}, "handleNocOverview", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/clusters/{id}/enrollment-tokens", {op("infra")}, "handleMintEnrollmentToken", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters/{id}/enrollment-tokens", {op("observer")}, "handleListEnrollmentTokens", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters", {op("observer")}, "handleNocDatacenters", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters", {op("observer")}, "handleNocClusters", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/hosts", {op("observer")}, "handleNocHosts", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/hosts/{id}", {op("observer")}, "handleNocHost", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/hosts/{id}/cordon", {op("infra")}, "handleNocCordon", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/hosts/{id}/drain", {op("infra")}, "handleNocDrain", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/hosts/{id}/undrain", {op("infra")}, "handleNocUndrain", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/incidents", {op("observer")}, "handleNocIncidents", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/incidents", {op("infra")}, "handleNocCreateIncident", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/incidents/{id}/ack", {op("infra")}, "handleNocIncidentAck", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/incidents/{id}/resolve", {op("infra")}, "handleNocIncidentResolve", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/alerts/ingest", {}, "handleNocAlertIngest", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/alerts", {op("observer")}, "handleNocAlerts", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/alerts/{fingerprint}/ack", {op("infra")}, "handleNocAlertAck", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/alerts/{fingerprint}/resolve", {op("infra")}, "handleNocAlertResolve", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/backups", {op("observer")}, "handleNocBackups", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/certificates", {op("observer")}, "handleNocCertificates", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/audit", {op("observer")}, "handleNocAudit", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/platform-releases", {op("releases")}, "handleCreatePlatformRelease", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/platform-releases", {op("observer")}, "handleListPlatformReleases", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/platform-releases/{version}", {op("observer")}, "handleGetPlatformRelease", "", 6, Presence::Always, true},
    {L::Operator, "PUT /v1/noc/datacenters/{id}/release-policy", {op("releases")}, "handleSetReleasePolicy", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/release-policy", {op("observer")}, "handleGetReleasePolicy", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/connection", {op("observer")}, "handleGetDCConnection", "", 6, Presence::Always, true},
    {L::Operator, "PUT /v1/noc/datacenters/{id}/connection", {human("admin")}, "handleSetDCConnection", "", 6, Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/datacenters/{id}/connection", {human("admin")}, "handleDeleteDCConnection", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/push-release", {op("releases")}, "handlePushRelease", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/rollouts", {op("observer")}, "proxyRolloutMut", "list", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts", {op("releases")}, "proxyRolloutMut", "create", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/advance", {op("releases")}, "proxyRolloutMut", "advance", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/pause", {op("releases")}, "proxyRolloutMut", "pause", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/cancel", {op("releases")}, "proxyRolloutMut", "cancel", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/rollback", {op("releases")}, "proxyRolloutMut", "rollback", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/hosts", {op("observer")}, "proxyGet", "/v1/noc/hosts", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/clusters", {op("observer")}, "proxyGet", "/v1/noc/clusters", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/releases", {op("releases")}, "handleCreateRelease", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/releases", {op("observer")}, "handleListReleases", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts", {op("releases")}, "handleCreateRollout", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/rollouts", {op("observer")}, "handleListRollouts", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/advance", {op("releases")}, "handleAdvanceRollout", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/pause", {op("releases")}, "handlePauseRollout", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/cancel", {op("releases")}, "handleCancelRollout", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/rollback", {op("releases")}, "handleRollbackRollout", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/silences", {op("infra")}, "handleCreateSilence", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/silences", {op("observer")}, "handleListSilences", "", 6, Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/silences/{id}", {op("infra")}, "handleDeleteSilence", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/operators", {human("admin")}, "handleListOperators", "", 1, Presence::Always, true},
    {L::Operator, "POST /v1/noc/operators", {human("admin")}, "handleCreateOperator", "", 1, Presence::Always, true},
    {L::Operator, "PATCH /v1/noc/operators/{id}", {human("admin")}, "handlePatchOperator", "", 1, Presence::Always, true},
    {L::Operator, "POST /v1/noc/service-tokens", {human("admin")}, "handleMintServiceToken", "", 1, Presence::Always, true},
    {L::Operator, "GET /v1/noc/service-tokens", {human("admin")}, "handleListServiceTokens", "", 1, Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/service-tokens/{id}", {human("admin")}, "handleRevokeServiceToken", "", 1, Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters/{id}/gateway-credentials", {op("observer")}, "handleListGatewayCreds", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/clusters/{id}/gateway-credentials", {op("infra")}, "handleCreateGatewayCred", "", 6, Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/gateway-credentials/{id}", {op("infra")}, "handleRevokeGatewayCred", "", 6, Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/enrollment-tokens/{id}", {op("infra")}, "handleRevokeEnrollmentToken", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/restores", {op("infra")}, "handleCreateRestore", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/restores", {op("observer")}, "handleListRestores", "", 6, Presence::Always, true},
    {L::Operator, "POST /v1/noc/slos", {op("admin")}, "handleCreateSLO", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/slos", {op("observer")}, "handleListSLOs", "", 6, Presence::Always, true},
    {L::Operator, "GET /v1/noc/fleet", {op("observer")}, "handleNocFleet", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}", {op("observer")}, "handleNocDatacenter", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters/{id}", {op("observer")}, "handleNocCluster", "", 7, Presence::Always, true},
    {L::Operator, "GET /v1/noc/search", {op("observer")}, "handleNocSearch", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters", {op("admin")}, "handleNocCreateDatacenter", "", 7, Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/clusters", {op("admin")}, "handleNocCreateCluster", "", 7, Presence::Always, true},
    {L::Operator, "PUT /v1/noc/datacenters/{id}/whitelabel", {op("admin")}, "handleNocWhitelabel", "", 7, Presence::Always, true},
    {L::Operator, "GET /healthz", {}, "handleHealthz", "", 1, Presence::Always, false},
    {L::Operator, "GET /version", {}, "handleVersion", "", 1, Presence::Always, false},
    {L::Operator, "/", {}, "nocpanel.serveDist", "/", 8, Presence::Always, false},
};

using HandlerFactory = std::function<Handler(Server&, const std::string& arg)>;
using ElementFactory = std::function<Handler(Server&, const ChainElement&, Handler next)>;

using HandlerFn = async::Task<void> (*)(Server&, Response&, Request&);

// A handler of the form every domain file declares. The Server outlives
// every multiplexer it fills. The wrapper is no coroutine: it hands back the
// handler's own task, whose frame holds the references it was called with.
HandlerFactory bind(HandlerFn handler) {
  return [handler](Server& s, const std::string&) -> Handler {
    Server* self = &s;
    return [self, handler](Response& w, Request& r) { return handler(*self, w, r); };
  };
}

// The handlers that exist in the program, by the name the table uses; each
// is declared in its domain's header (accounts.h, noc_accounts.h, ...).
// Binding a newly written handler is one line here; a handler with a fixed
// parameter (a proxy, a console mount) takes the row's arg, e.g.
//   {"proxyGet", [](Server& s, const std::string& path) { return proxyGet(s, path); }},
const std::map<std::string, HandlerFactory>& handlerFactories() {
  static const std::map<std::string, HandlerFactory> factories = {
      {"handleHealthz", bind(&handleHealthz)},
      {"handleVersion", bind(&handleVersion)},
      {"handleCreateTenant", bind(&handleCreateTenant)},
      {"handleLogout", bind(&handleLogout)},
      {"handleSignup", bind(&handleSignup)},
      {"handleLogin", bind(&handleLogin)},
      {"handleBranding", bind(&handleBranding)},
      {"handleMe", bind(&handleMe)},
      {"handleRotateKey", bind(&handleRotateKey)},
      {"handleMeEvents", bind(&handleMeEvents)},
      {"handleCreateProject", bind(&handleCreateProject)},
      {"handleListProjects", bind(&handleListProjects)},
      {"handleGetProject", bind(&handleGetProject)},
      {"handleDeleteProject", bind(&handleDeleteProject)},
      {"handleCreateApp", bind(&handleCreateApp)},
      {"handleListAppImages", bind(&handleListAppImages)},
      {"handleAddAppImage", bind(&handleAddAppImage)},
      {"handleListApps", bind(&handleListApps)},
      {"handleGetApp", bind(&handleGetApp)},
      {"handlePatchApp", bind(&handlePatchApp)},
      {"handleRedeployApp", bind(&handleRedeployApp)},
      {"handleTransferApp", bind(&handleTransferApp)},
      {"handleDeleteApp", bind(&handleDeleteApp)},
      {"handleCreateCustomDomain", bind(&handleCreateCustomDomain)},
      {"handleListCustomDomains", bind(&handleListCustomDomains)},
      {"handleDeleteCustomDomain", bind(&handleDeleteCustomDomain)},
      {"handleCreateVolume", bind(&handleCreateVolume)},
      {"handleListVolumes", bind(&handleListVolumes)},
      {"handleDeleteVolume", bind(&handleDeleteVolume)},
      {"handlePatchVolumeAutoscale", bind(&handlePatchVolumeAutoscale)},
      {"handleCreateDeployment", bind(&handleCreateDeployment)},
      {"handleListDeployments", bind(&handleListDeployments)},
      {"handleGetDeployment", bind(&handleGetDeployment)},
      {"handleDeleteDeployment", bind(&handleDeleteDeployment)},
      {"handleDeploymentLogs", bind(&handleDeploymentLogs)},
      {"handleAppLogs", bind(&handleAppLogs)},
      {"handleBuildLogs", bind(&handleBuildLogs)},
      {"handleGatewayRoutes", bind(&handleGatewayRoutes)},
      {"handleGatewayCustomDomains", bind(&handleGatewayCustomDomains)},
      {"handleCustomDomainStatus", bind(&handleCustomDomainStatus)},
      {"handleNocBootstrap", bind(&handleNocBootstrap)},
      {"handleNocLogin", bind(&handleNocLogin)},
      {"handleNocLogout", bind(&handleNocLogout)},
      {"handleNocMe", bind(&handleNocMe)},
      {"handleListOperators", bind(&handleListOperators)},
      {"handleCreateOperator", bind(&handleCreateOperator)},
      {"handlePatchOperator", bind(&handlePatchOperator)},
      {"handleMintServiceToken", bind(&handleMintServiceToken)},
      {"handleListServiceTokens", bind(&handleListServiceTokens)},
      {"handleRevokeServiceToken", bind(&handleRevokeServiceToken)},
      {"handleDatabaseVersions", bind(&handleDatabaseVersions)},
      {"handleCreateDatabase", bind(&handleCreateDatabase)},
      {"handleListDatabases", bind(&handleListDatabases)},
      {"handleGetDatabase", bind(&handleGetDatabase)},
      {"handlePatchDatabase", bind(&handlePatchDatabase)},
      {"handleResizeDatabase", bind(&handleResizeDatabase)},
      {"handleCreateReplica", bind(&handleCreateReplica)},
      {"handlePromoteReplica", bind(&handlePromoteReplica)},
      {"handleDeleteDatabase", bind(&handleDeleteDatabase)},
      {"handleGatewayDatabases", bind(&handleGatewayDatabases)},
      {"handleDatabaseBackupDone", bind(&handleDatabaseBackupDone)},
      {"handleAgentDatabase", bind(&handleAgentDatabase)},
      {"handleDatabaseBackup", bind(&handleDatabaseBackup)},
      {"handleRestoreDatabase", bind(&handleRestoreDatabase)},
      {"handleCacheBackup", bind(&handleCacheBackup)},
      {"handleRestoreCache", bind(&handleRestoreCache)},
      {"handleAgentCacheBackup", bind(&handleAgentCacheBackup)},
      {"handleCacheVersions", bind(&handleCacheVersions)},
      {"handleCreateCache", bind(&handleCreateCache)},
      {"handleListCaches", bind(&handleListCaches)},
      {"handleGetCache", bind(&handleGetCache)},
      {"handlePatchCache", bind(&handlePatchCache)},
      {"handleResizeCache", bind(&handleResizeCache)},
      {"handleCacheCA", bind(&handleCacheCA)},
      {"handlePromoteCache", bind(&handlePromoteCache)},
      {"handleDeleteCache", bind(&handleDeleteCache)},
      {"handleGatewayCaches", bind(&handleGatewayCaches)},
      {"handleCacheBackupDone", bind(&handleCacheBackupDone)},
      {"handleAgentCache", bind(&handleAgentCache)},
      {"handleRegisterNode", bind(&handleRegisterNode)},
      {"handleHeartbeat", bind(&handleHeartbeat)},
      {"handleNextTask", bind(&handleNextTask)},
      {"handleTaskStatus", bind(&handleTaskStatus)},
      {"handleDeploymentCrashed", bind(&handleDeploymentCrashed)},
      {"handleAgentProjectPeers", bind(&handleAgentProjectPeers)},
      {"handleListNodes", bind(&handleListNodes)},
      {"handleDrainNode", bind(&handleDrainNode)},
      {"handleUndrainNode", bind(&handleUndrainNode)},
      {"handleCreateRegistryCredential", bind(&handleCreateRegistryCredential)},
      {"handleListRegistryCredentials", bind(&handleListRegistryCredentials)},
      {"handleDeleteRegistryCredential", bind(&handleDeleteRegistryCredential)},
      {"handleListRegistryRepos", bind(&handleListRegistryRepos)},
      {"handleDeleteRegistryRepo", bind(&handleDeleteRegistryRepo)},
      {"handleRegistryStats", bind(&handleRegistryStats)},
      {"handleRegistryGC", bind(&handleRegistryGC)},
      {"handleEnableGit", bind(&handleEnableGit)},
      {"handleGitSmart", bind(&handleGitSmart)},
      {"handleGitReceived", bind(&handleGitReceived)},
      {"handleZipDeploy", bind(&handleZipDeploy)},
      {"panel.serveDist", [](Server&, const std::string& prefix) { return panel::serveDist(prefix); }},
      {"nocpanel.serveDist", [](Server&, const std::string& prefix) { return nocpanel::serveDist(prefix); }},
  };
  return factories;
}

// The chain elements that exist in the program. Each call builds a fresh
// instance, so no two registrations share state (rate-limit buckets above
// all).
const std::map<K, ElementFactory>& elementFactories() {
  static const std::map<K, ElementFactory> factories = {
      {K::RateLimit,
       [](Server& s, const ChainElement& e, Handler next) { return s.rateLimit(e.burst, e.rate)(std::move(next)); }},
      {K::Artifact, [](Server& s, const ChainElement&, Handler next) { return s.artifactOnly(std::move(next)); }},
      {K::GatewayToken,
       [](Server& s, const ChainElement&, Handler next) { return s.gatewayTokenMiddleware(std::move(next)); }},
      {K::GatewayCluster,
       [](Server& s, const ChainElement&, Handler next) { return s.gatewayClusterMiddleware(std::move(next)); }},
      {K::Node, [](Server& s, const ChainElement&, Handler next) { return s.nodeMiddleware(std::move(next)); }},
      {K::Tenant, [](Server& s, const ChainElement&, Handler next) { return s.sessionOrKeyMiddleware(std::move(next)); }},
      {K::Operator,
       [](Server& s, const ChainElement& e, Handler next) { return s.operatorMiddleware(e.role, std::move(next)); }},
      {K::HumanOperator,
       [](Server& s, const ChainElement& e, Handler next) { return s.humanOperatorMiddleware(e.role, std::move(next)); }},
  };
  return factories;
}

// Innermost first: the handler, then each element around it, so the first
// element of the row is the one that sees the request first.
Handler buildRoute(Server& s, const RouteRow& row) {
  Handler h = handlerFactories().at(row.handler)(s, row.arg);
  for (auto it = row.chain.rbegin(); it != row.chain.rend(); ++it) h = elementFactories().at(it->kind)(s, *it, h);
  return h;
}

bool isHealthOrVersion(const std::string& path) { return path == "/healthz" || path == "/version"; }

// The order Routes registers in: the tenant routes of the public listener,
// the internal routes, the public console and administration routes, the
// public copy of the operator API, health and version, metrics; then the
// operator listener. Matching never depends on it; it only keeps start-up
// deterministic.
int registrationPhase(const Registration& reg) {
  const std::string path = patternPath(reg.row->pattern);
  if (reg.listener == L::Operator) return 8;
  if (reg.listener == L::Internal) {
    if (isHealthOrVersion(path)) return 5;
    if (path == "/metrics") return 7;
    return 1;
  }
  if (reg.row->listener == L::Operator) return 3;
  if (isHealthOrVersion(path)) return 4;
  if (path == "/metrics") return 6;
  if (path == "/" || path == "/panel/" || path.rfind("/admin/", 0) == 0) return 2;
  return 0;
}

std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::string elementText(const ChainElement& e) {
  switch (e.kind) {
    case K::RateLimit: return "rate:" + number(e.burst) + "," + number(e.rate);
    case K::Tenant: return "tenant";
    case K::Artifact: return "artifact";
    case K::GatewayToken: return "gateway-token";
    case K::GatewayCluster: return "gateway-cluster";
    case K::Node: return "node";
    case K::Operator: return "operator:" + e.role;
    case K::HumanOperator: return "human:" + e.role;
  }
  return "";
}

}  // namespace

const char* listenerName(Listener l) {
  switch (l) {
    case L::Public:
      return "public";
    case L::Internal:
      return "internal";
    case L::Operator:
      return "operator";
  }
  return "";
}

const std::vector<RouteRow>& routeTable() { return kRoutes; }

std::vector<Registration> allRegistrations() {
  std::vector<Registration> regs;
  for (const RouteRow& row : kRoutes) {
    regs.push_back({row.listener, &row});
    if (row.alsoPublic) regs.push_back({L::Public, &row});
  }
  std::stable_sort(regs.begin(), regs.end(), [](const Registration& a, const Registration& b) {
    return registrationPhase(a) < registrationPhase(b);
  });
  return regs;
}

std::vector<Registration> registrationsFor(const std::string& env) {
  // Exactly "prod": the same test as everywhere else the environment matters.
  const bool prod = env == "prod";
  std::vector<Registration> regs;
  for (const Registration& reg : allRegistrations()) {
    if (reg.row->presence == Presence::ProdOnly && !prod) continue;
    if (reg.row->presence == Presence::OutsideProd && prod) continue;
    regs.push_back(reg);
  }
  return regs;
}

bool isBound(const RouteRow& row) {
  if (!handlerFactories().count(row.handler)) return false;
  return std::all_of(row.chain.begin(), row.chain.end(),
                     [](const ChainElement& e) { return elementFactories().count(e.kind) > 0; });
}

std::vector<std::string> builtHandlerNames() {
  std::vector<std::string> names;
  for (const auto& [name, factory] : handlerFactories()) names.push_back(name);
  return names;
}

std::string chainText(const Chain& chain) {
  if (chain.empty()) return "none";
  std::string out;
  for (const ChainElement& e : chain) {
    if (!out.empty()) out += "+";
    out += elementText(e);
  }
  return out;
}

std::string handlerText(const RouteRow& row) {
  if (row.arg.empty()) return row.handler;
  return row.handler + "(\"" + row.arg + "\")";
}

std::string patternMethod(const std::string& pattern) {
  auto sp = pattern.find(' ');
  return sp == std::string::npos ? "ANY" : pattern.substr(0, sp);
}

std::string patternPath(const std::string& pattern) {
  auto sp = pattern.find(' ');
  return sp == std::string::npos ? pattern : pattern.substr(sp + 1);
}

void Server::Routes(http::ServeMux& publicMux, http::ServeMux& internalMux) {
  for (const Registration& reg : registrationsFor(cfg_.Env)) {
    if (reg.listener == L::Operator || !isBound(*reg.row)) continue;
    http::ServeMux& mux = reg.listener == L::Public ? publicMux : internalMux;
    mux.handle(reg.row->pattern, buildRoute(*this, *reg.row));
  }
}

void Server::NoticeRoutes(http::ServeMux& noticeMux) {
  for (const Registration& reg : registrationsFor(cfg_.Env)) {
    if (reg.listener != L::Internal || reg.row->handler != "handleGitReceived" || !isBound(*reg.row)) continue;
    noticeMux.handle(reg.row->pattern, buildRoute(*this, *reg.row));
  }
}

void Server::NocRoutes(http::ServeMux& nocMux) {
  for (const Registration& reg : registrationsFor(cfg_.Env)) {
    if (reg.listener != L::Operator || !isBound(*reg.row)) continue;
    nocMux.handle(reg.row->pattern, buildRoute(*this, *reg.row));
  }
}

}  // namespace quorvel::api
