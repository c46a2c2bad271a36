// The route table: every registration of the three listeners with its
// chain and its handler, and the binding of each row to a multiplexer.
#include "internal/api/router.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "internal/api/apps/apps.h"
#include "internal/api/apps/changes.h"
#include "internal/api/apps/custom_domains.h"
#include "internal/api/apps/deletion.h"
#include "internal/api/apps/deployments.h"
#include "internal/api/apps/git.h"
#include "internal/api/apps/images.h"
#include "internal/api/apps/logs.h"
#include "internal/api/apps/volumes.h"
#include "internal/api/apps/zip.h"
#include "internal/api/chains/machine_auth.h"
#include "internal/api/chains/operator_auth.h"
#include "internal/api/chains/rate_limit.h"
#include "internal/api/chains/sessions.h"
#include "internal/api/fleet/agent.h"
#include "internal/api/fleet/gateway.h"
#include "internal/api/fleet/project_network.h"
#include "internal/api/fleet/task_outcomes.h"
#include "internal/api/health.h"
#include "internal/api/noc/accounts.h"
#include "internal/api/noc/alerts.h"
#include "internal/api/noc/enrollment.h"
#include "internal/api/noc/gateway_credentials.h"
#include "internal/api/noc/gov.h"
#include "internal/api/noc/ops.h"
#include "internal/api/noc/records.h"
#include "internal/api/noc/releases/platform_releases.h"
#include "internal/api/noc/releases/releases.h"
#include "internal/api/noc/releases/rollouts.h"
#include "internal/api/noc/remote/connection.h"
#include "internal/api/noc/remote/relays.h"
#include "internal/api/noc/service_tokens.h"
#include "internal/api/noc/silences.h"
#include "internal/api/noc/views/detail.h"
#include "internal/api/noc/views/fleet.h"
#include "internal/api/noc/views/overview.h"
#include "internal/api/noc/views/search.h"
#include "internal/api/registry/registries.h"
#include "internal/api/respond.h"
#include "internal/api/secrets/agent_secrets.h"
#include "internal/api/secrets/kms_keys.h"
#include "internal/api/secrets/pools.h"
#include "internal/api/secrets/tenant_secrets.h"
#include "internal/api/services/backups.h"
#include "internal/api/services/cache_tls.h"
#include "internal/api/services/caches.h"
#include "internal/api/services/databases.h"
#include "internal/api/storage/admin.h"
#include "internal/api/storage/bucket_keys.h"
#include "internal/api/storage/buckets.h"
#include "internal/api/telemetry/admin_views.h"
#include "internal/api/telemetry/grafana_proxy.h"
#include "internal/api/telemetry/me_metrics.h"
#include "internal/api/telemetry/metrics.h"
#include "internal/api/tenants/accounts.h"
#include "internal/api/tenants/branding.h"
#include "internal/api/tenants/events.h"
#include "internal/api/tenants/projects.h"
#include "internal/http/message.h"
#include "internal/http/mux.h"
#include "internal/nocpanel/nocpanel.h"
#include "internal/panel/panel.h"

namespace quorvel::api {

namespace {

using L = Listener;
using K = ChainElement::Kind;

// Builds a RateLimit element with an empty role. The factory for that kind passes e.burst and
// e.rate to chains::rateLimit, so the two numbers here reach the limiter unchanged. In the
// listings, rate(6, 0.5) on the signup row prints as "rate:6,0.5".
ChainElement rate(double burst, double perSecond) { return {K::RateLimit, "", burst, perSecond}; }
// An Operator element that carries its role name. The factory hands e.role to
// chains::operatorMiddleware, and chainText prints it as "operator:" plus the role, for example
// "operator:observer".
ChainElement op(const char* role) { return {K::Operator, role}; }
// The same shape as op, but of kind HumanOperator. Its role goes to
// chains::humanOperatorMiddleware and prints as "human:" plus the role, for example "human:admin"
// on the operator and service-token rows.
ChainElement human(const char* role) { return {K::HumanOperator, role}; }
// These elements set only their kind. Their role stays empty and their numbers stay at their
// defaults, because the factories for these kinds read nothing from the element but use the Server
// alone.
const ChainElement kTenant{K::Tenant};
const ChainElement kArtifact{K::Artifact};
const ChainElement kGatewayToken{K::GatewayToken};
const ChainElement kGatewayCluster{K::GatewayCluster};
const ChainElement kNode{K::Node};

// A handler by pointer, named as written: H(services::handleCreateDatabase).
#define H(fn) ::quorvel::api::RouteHandler{::quorvel::api::handlerName(#fn), &fn, nullptr, {}}
// A handler made for the row's fixed argument: HA(noc::remote::proxyGet, "/v1/noc/hosts").
#define HA(factory, arg) ::quorvel::api::RouteHandler{::quorvel::api::handlerName(#factory), nullptr, &factory, arg}

// The consoles sit below the API and know nothing of its Server; the route
// tables name their file servers by console: CONSOLE(panel, "/") is
// panel.serveDist("/").
Handler panelServeDist(Server&, const std::string& prefix) { return panel::serveDist(prefix); }
// The Server parameter is unused; it is there so the function fits RouteHandler's factory slot,
// which bindRoute calls as factory(s, arg). CONSOLE pastes the console name onto "ServeDist", so
// CONSOLE(nocpanel, "/") resolves to this function. Any other console would need a function named
// the same way.
Handler nocpanelServeDist(Server&, const std::string& prefix) { return nocpanel::serveDist(prefix); }
#define CONSOLE(console, prefix) \
  ::quorvel::api::RouteHandler{#console ".serveDist", nullptr, &console##ServeDist, prefix}

// Public and internal rows in the order of their tables; operator rows in the
// order the operator listener registers them (by area of the API). Each
// operator row marked alsoPublic is registered a second time on the public
// listener.
const std::vector<RouteRow> kRoutes = {
    // ---- public listener ----
    {L::Public, "POST /v1/tenants", {}, H(tenants::handleCreateTenant)},
    {L::Public, "POST /v1/logout", {}, H(tenants::handleLogout)},
    {L::Public, "GET /healthz", {}, H(handleHealthz)},
    {L::Public, "GET /version", {}, H(handleVersion)},
    {L::Public, "GET /metrics", {}, H(telemetry::handleMetrics), Presence::OutsideProd},
    // Unauthenticated attempts, limited per client address.
    {L::Public, "POST /v1/signup", {rate(6, 0.5)}, H(tenants::handleSignup)},
    {L::Public, "POST /v1/login", {rate(10, 1)}, H(tenants::handleLogin)},
    {L::Public, "GET /v1/branding", {rate(50, 10)}, H(tenants::handleBranding)},
    // The tenant API.
    {L::Public, "GET /v1/me", {kTenant}, H(tenants::handleMe)},
    {L::Public, "POST /v1/me/rotate-key", {kTenant}, H(tenants::handleRotateKey)},
    {L::Public, "GET /v1/me/metrics", {kTenant}, H(telemetry::handleMeMetrics)},
    {L::Public, "GET /v1/me/events", {kTenant}, H(tenants::handleMeEvents)},
    {L::Public, "POST /v1/projects", {kTenant}, H(tenants::handleCreateProject)},
    {L::Public, "GET /v1/projects", {kTenant}, H(tenants::handleListProjects)},
    {L::Public, "GET /v1/projects/{id}", {kTenant}, H(tenants::handleGetProject)},
    {L::Public, "DELETE /v1/projects/{id}", {kTenant}, H(tenants::handleDeleteProject)},
    {L::Public, "POST /v1/apps", {kTenant}, H(apps::handleCreateApp)},
    {L::Public, "GET /v1/apps", {kTenant}, H(apps::handleListApps)},
    {L::Public, "GET /v1/apps/{id}", {kTenant}, H(apps::handleGetApp)},
    {L::Public, "DELETE /v1/apps/{id}", {kTenant}, H(apps::handleDeleteApp)},
    {L::Public, "POST /v1/apps/{id}/deployments", {kTenant}, H(apps::handleCreateDeployment)},
    {L::Public, "GET /v1/apps/{id}/deployments", {kTenant}, H(apps::handleListDeployments)},
    {L::Public, "GET /v1/deployments/{id}", {kTenant}, H(apps::handleGetDeployment)},
    {L::Public, "DELETE /v1/deployments/{id}", {kTenant}, H(apps::handleDeleteDeployment)},
    {L::Public, "POST /v1/apps/{id}/custom-domains", {kTenant}, H(apps::handleCreateCustomDomain)},
    {L::Public, "GET /v1/apps/{id}/custom-domains", {kTenant}, H(apps::handleListCustomDomains)},
    {L::Public, "DELETE /v1/apps/{id}/custom-domains/{domain}", {kTenant}, H(apps::handleDeleteCustomDomain)},
    {L::Public, "POST /v1/apps/{id}/volumes", {kTenant}, H(apps::handleCreateVolume)},
    {L::Public, "GET /v1/apps/{id}/volumes", {kTenant}, H(apps::handleListVolumes)},
    {L::Public, "DELETE /v1/apps/{id}/volumes/{volume}", {kTenant}, H(apps::handleDeleteVolume)},
    {L::Public, "PATCH /v1/apps/{id}/volumes/{volume}/autoscale", {kTenant}, H(apps::handlePatchVolumeAutoscale)},
    {L::Public, "PATCH /v1/apps/{id}", {kTenant}, H(apps::handlePatchApp)},
    {L::Public, "POST /v1/apps/{id}/redeploy", {kTenant}, H(apps::handleRedeployApp)},
    {L::Public, "GET /v1/apps/{id}/images", {kTenant}, H(apps::handleListAppImages)},
    {L::Public, "POST /v1/apps/{id}/images", {kTenant}, H(apps::handleAddAppImage)},
    {L::Public, "POST /v1/apps/{id}/transfer", {kTenant}, H(apps::handleTransferApp)},
    {L::Public, "GET /v1/apps/{id}/logs", {kTenant}, H(apps::handleAppLogs)},
    {L::Public, "GET /v1/deployments/{id}/logs", {kTenant}, H(apps::handleDeploymentLogs)},
    {L::Public, "GET /v1/databases/versions", {kTenant}, H(services::handleDatabaseVersions)},
    {L::Public, "POST /v1/databases", {kTenant}, H(services::handleCreateDatabase)},
    {L::Public, "GET /v1/databases", {kTenant}, H(services::handleListDatabases)},
    {L::Public, "GET /v1/databases/{id}", {kTenant}, H(services::handleGetDatabase)},
    {L::Public, "PATCH /v1/databases/{id}", {kTenant}, H(services::handlePatchDatabase)},
    {L::Public, "POST /v1/databases/{id}/resize", {kTenant}, H(services::handleResizeDatabase)},
    {L::Public, "POST /v1/databases/{id}/backup", {kTenant}, H(services::handleDatabaseBackup)},
    {L::Public, "POST /v1/databases/{id}/restore", {kTenant}, H(services::handleRestoreDatabase)},
    {L::Public, "POST /v1/databases/{id}/replicas", {kTenant}, H(services::handleCreateReplica)},
    {L::Public, "POST /v1/databases/{id}/promote", {kTenant}, H(services::handlePromoteReplica)},
    {L::Public, "DELETE /v1/databases/{id}", {kTenant}, H(services::handleDeleteDatabase)},
    {L::Public, "GET /v1/caches/versions", {kTenant}, H(services::handleCacheVersions)},
    {L::Public, "POST /v1/caches", {kTenant}, H(services::handleCreateCache)},
    {L::Public, "GET /v1/caches", {kTenant}, H(services::handleListCaches)},
    {L::Public, "GET /v1/caches/{id}", {kTenant}, H(services::handleGetCache)},
    {L::Public, "PATCH /v1/caches/{id}", {kTenant}, H(services::handlePatchCache)},
    {L::Public, "POST /v1/caches/{id}/resize", {kTenant}, H(services::handleResizeCache)},
    {L::Public, "POST /v1/caches/{id}/backup", {kTenant}, H(services::handleCacheBackup)},
    {L::Public, "POST /v1/caches/{id}/restore", {kTenant}, H(services::handleRestoreCache)},
    {L::Public, "POST /v1/caches/{id}/failover", {kTenant}, H(services::handlePromoteCache)},
    {L::Public, "GET /v1/caches/{id}/ca", {kTenant}, H(services::handleCacheCA)},
    {L::Public, "DELETE /v1/caches/{id}", {kTenant}, H(services::handleDeleteCache)},
    {L::Public, "GET /v1/secrets/versions", {kTenant}, H(secrets::handleSecretsVersions)},
    {L::Public, "POST /v1/secrets", {kTenant}, H(secrets::handleCreateSecret)},
    {L::Public, "GET /v1/secrets", {kTenant}, H(secrets::handleListSecrets)},
    {L::Public, "GET /v1/secrets/{id}", {kTenant}, H(secrets::handleGetSecret)},
    {L::Public, "PATCH /v1/secrets/{id}", {kTenant}, H(secrets::handlePatchSecret)},
    {L::Public, "POST /v1/secrets/{id}/rotate", {kTenant}, H(secrets::handleRotateSecret)},
    {L::Public, "DELETE /v1/secrets/{id}", {kTenant}, H(secrets::handleDeleteSecret)},
    {L::Public, "GET /v1/kms/keys", {kTenant}, H(secrets::handleListKmsKeys)},
    {L::Public, "POST /v1/kms/keys", {kTenant}, H(secrets::handleCreateKmsKey)},
    {L::Public, "POST /v1/kms/keys/{id}/encrypt", {kTenant}, H(secrets::handleKmsEncrypt)},
    {L::Public, "POST /v1/kms/keys/{id}/decrypt", {kTenant}, H(secrets::handleKmsDecrypt)},
    {L::Public, "DELETE /v1/kms/keys/{id}", {kTenant}, H(secrets::handleDeleteKmsKey)},
    {L::Public, "GET /v1/buckets", {kTenant}, H(storage::handleListBuckets)},
    {L::Public, "POST /v1/buckets", {kTenant}, H(storage::handleCreateBucket)},
    {L::Public, "GET /v1/buckets/{id}", {kTenant}, H(storage::handleGetBucket)},
    {L::Public, "PATCH /v1/buckets/{id}", {kTenant}, H(storage::handlePatchBucket)},
    {L::Public, "DELETE /v1/buckets/{id}", {kTenant}, H(storage::handleDeleteBucket)},
    {L::Public, "GET /v1/buckets/{id}/keys", {kTenant}, H(storage::handleListBucketKeys)},
    {L::Public, "POST /v1/buckets/{id}/keys", {kTenant}, H(storage::handleCreateBucketKey)},
    {L::Public, "POST /v1/buckets/{id}/keys/{keyId}/rotate", {kTenant}, H(storage::handleRotateBucketKey)},
    {L::Public, "DELETE /v1/buckets/{id}/keys/{keyId}", {kTenant}, H(storage::handleDeleteBucketKey)},
    // Source deployments, refused in production once the tenant is known.
    {L::Public, "POST /v1/apps/{id}/deployments/zip", {kTenant, kArtifact}, H(apps::handleZipDeploy)},
    {L::Public, "GET /v1/apps/{id}/git", {kTenant, kArtifact}, H(apps::handleEnableGit)},
    {L::Public, "POST /v1/apps/{id}/git", {kTenant, kArtifact}, H(apps::handleEnableGit)},
    // git smart HTTP authenticates its client itself.
    {L::Public, "/git/", {kArtifact}, H(apps::handleGitSmart)},
    // Single-datacenter administration, behind the global gateway token.
    {L::Public, "GET /admin/overview", {kGatewayToken}, H(telemetry::handleAdminOverview)},
    {L::Public, "GET /admin/metrics", {kGatewayToken}, H(telemetry::handleAdminMetrics)},
    {L::Public, "GET /admin/tenants", {kGatewayToken}, H(telemetry::handleAdminTenants)},
    {L::Public, "GET /admin/apps", {kGatewayToken}, H(telemetry::handleAdminApps)},
    {L::Public, "GET /admin/deployments", {kGatewayToken}, H(telemetry::handleAdminDeployments)},
    {L::Public, "GET /admin/tasks", {kGatewayToken}, H(telemetry::handleAdminTasks)},
    {L::Public, "GET /admin/volumes", {kGatewayToken}, H(telemetry::handleAdminVolumes)},
    {L::Public, "GET /admin/caches", {kGatewayToken}, H(telemetry::handleAdminCaches)},
    {L::Public, "GET /admin/secrets", {kGatewayToken}, H(secrets::handleAdminSecrets)},
    {L::Public, "GET /admin/kmskeys", {kGatewayToken}, H(secrets::handleAdminKmsKeys)},
    {L::Public, "GET /admin/secretspool", {kGatewayToken}, H(secrets::handleAdminSecretsPools)},
    {L::Public, "POST /admin/secretspool", {kGatewayToken}, H(secrets::handleCreateSecretsPool)},
    {L::Public, "POST /admin/secretspool/{id}/backup", {kGatewayToken}, H(secrets::handleSecretsPoolBackup)},
    {L::Public, "POST /admin/secretspool/{id}/restore", {kGatewayToken}, H(secrets::handleSecretsPoolRestore)},
    {L::Public, "GET /admin/s3pool", {kGatewayToken}, H(storage::handleAdminS3Pool)},
    {L::Public, "GET /admin/buckets", {kGatewayToken}, H(storage::handleAdminBuckets)},
    {L::Public, "GET /admin/buckets/{id}", {kGatewayToken}, H(storage::handleAdminBucketDetail)},
    {L::Public, "GET /admin/alerts", {kGatewayToken}, H(telemetry::handleAdminAlerts)},
    {L::Public, "GET /admin/nodes", {kGatewayToken}, H(fleet::handleListNodes)},
    {L::Public, "POST /admin/nodes/{id}/drain", {kGatewayToken}, H(fleet::handleDrainNode)},
    {L::Public, "POST /admin/nodes/{id}/undrain", {kGatewayToken}, H(fleet::handleUndrainNode)},
    {L::Public, "GET /admin/registry/stats", {kGatewayToken}, H(registry::handleRegistryStats)},
    {L::Public, "GET /admin/registry/repos", {kGatewayToken}, H(registry::handleListRegistryRepos)},
    {L::Public, "POST /admin/registry/repos/delete", {kGatewayToken}, H(registry::handleDeleteRegistryRepo)},
    {L::Public, "POST /admin/registry/gc", {kGatewayToken}, H(registry::handleRegistryGC)},
    {L::Public, "GET /admin/registry/credentials", {kGatewayToken}, H(registry::handleListRegistryCredentials)},
    {L::Public, "POST /admin/registry/credentials", {kGatewayToken}, H(registry::handleCreateRegistryCredential)},
    {L::Public, "DELETE /admin/registry/credentials/{name}", {kGatewayToken}, H(registry::handleDeleteRegistryCredential)},
    {L::Public, "GET /metrics", {kGatewayToken}, H(telemetry::handleMetrics), Presence::ProdOnly},
    // The tenant console; the Grafana proxy checks the gateway token itself.
    {L::Public, "/panel/", {}, CONSOLE(panel, "/panel/")},
    {L::Public, "/", {}, CONSOLE(panel, "/")},
    {L::Public, "/admin/grafana/", {}, HA(telemetry::adminGrafanaHandler, "")},

    // ---- internal listener ----
    // Node agents.
    {L::Internal, "POST /agent/nodes/register", {rate(10, 2)}, H(fleet::handleRegisterNode)},
    {L::Internal, "POST /agent/nodes/{id}/heartbeat", {kNode}, H(fleet::handleHeartbeat)},
    {L::Internal, "GET /agent/nodes/{id}/project-peers", {kNode}, H(fleet::handleAgentProjectPeers)},
    {L::Internal, "GET /agent/nodes/{id}/tasks/next", {kNode}, H(fleet::handleNextTask)},
    {L::Internal, "POST /agent/tasks/{id}/status", {kNode}, H(fleet::handleTaskStatus)},
    {L::Internal, "POST /agent/deployments/{id}/crashed", {kNode}, H(fleet::handleDeploymentCrashed)},
    {L::Internal, "GET /agent/databases", {kNode}, H(services::handleAgentDatabase)},
    {L::Internal, "GET /agent/caches", {kNode}, H(services::handleAgentCache)},
    {L::Internal, "GET /agent/secrets", {kNode}, H(secrets::handleAgentSecrets)},
    {L::Internal, "GET /agent/cache-backups/{name}", {kNode}, H(services::handleAgentCacheBackup)},
    {L::Internal, "POST /agent/build-logs", {kNode}, H(apps::handleBuildLogs)},
    // Gateway feeds, scoped by the credential's cluster.
    {L::Internal, "GET /v1/gateway/routes", {kGatewayCluster}, H(fleet::handleGatewayRoutes)},
    {L::Internal, "GET /v1/gateway/custom-domains", {kGatewayCluster}, H(apps::handleGatewayCustomDomains)},
    {L::Internal, "GET /v1/gateway/databases", {kGatewayCluster}, H(services::handleGatewayDatabases)},
    {L::Internal, "GET /v1/gateway/caches", {kGatewayCluster}, H(services::handleGatewayCaches)},
    {L::Internal, "GET /v1/gateway/secretspool", {kGatewayCluster}, H(secrets::handleGatewaySecretsPools)},
    {L::Internal, "GET /v1/gateway/s3", {kGatewayCluster}, H(storage::handleGatewayS3)},
    // Gateway callbacks, the git hook, registry and node administration.
    {L::Internal, "POST /v1/gateway/custom-domains/{id}/status", {kGatewayToken}, H(apps::handleCustomDomainStatus)},
    {L::Internal, "POST /v1/gateway/databases/{id}/backup", {kGatewayToken}, H(services::handleDatabaseBackupDone)},
    {L::Internal, "POST /v1/gateway/caches/{id}/backup", {kGatewayToken}, H(services::handleCacheBackupDone)},
    {L::Internal, "POST /v1/gateway/secretspool/{id}/backup", {kGatewayToken}, H(secrets::handleGatewaySecretsPoolBackup)},
    {L::Internal, "GET /v1/registries/repos", {kGatewayToken}, H(registry::handleListRegistryRepos)},
    {L::Internal, "DELETE /v1/registries/repos", {kGatewayToken}, H(registry::handleDeleteRegistryRepo)},
    {L::Internal, "GET /v1/registries/stats", {kGatewayToken}, H(registry::handleRegistryStats)},
    {L::Internal, "POST /v1/registries/gc", {kGatewayToken}, H(registry::handleRegistryGC)},
    {L::Internal, "POST /v1/registries/credentials", {kGatewayToken}, H(registry::handleCreateRegistryCredential)},
    {L::Internal, "GET /v1/registries/credentials", {kGatewayToken}, H(registry::handleListRegistryCredentials)},
    {L::Internal, "DELETE /v1/registries/credentials/{name}", {kGatewayToken}, H(registry::handleDeleteRegistryCredential)},
    {L::Internal, "POST /v1/gateway/git-received", {kGatewayToken}, H(apps::handleGitReceived)},
    {L::Internal, "GET /v1/nodes", {kGatewayToken}, H(fleet::handleListNodes)},
    {L::Internal, "POST /v1/nodes/{id}/drain", {kGatewayToken}, H(fleet::handleDrainNode)},
    {L::Internal, "POST /v1/nodes/{id}/undrain", {kGatewayToken}, H(fleet::handleUndrainNode)},
    // No chain here: "/metrics" is open on this listener whatever the environment.
    {L::Internal, "GET /healthz", {}, H(handleHealthz)},
    {L::Internal, "GET /version", {}, H(handleVersion)},
    {L::Internal, "GET /metrics", {}, H(telemetry::handleMetrics)},

    // ---- operator listener ----
    {L::Operator, "POST /v1/noc/bootstrap", {rate(5, 0.5)}, H(noc::handleNocBootstrap), Presence::Always, true},
    {L::Operator, "POST /v1/noc/login", {rate(10, 1)}, H(noc::handleNocLogin), Presence::Always, true},
    {L::Operator, "POST /v1/noc/logout", {}, H(noc::handleNocLogout), Presence::Always, true},
    {L::Operator, "GET /v1/noc/me", {}, H(noc::handleNocMe), Presence::Always, true},
    {L::Operator, "GET /v1/noc/overview", {op("observer")}, H(noc::views::handleNocOverview), Presence::Always, true},
    {L::Operator, "POST /v1/noc/clusters/{id}/enrollment-tokens", {op("infra")}, H(noc::handleMintEnrollmentToken), Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters/{id}/enrollment-tokens", {op("observer")}, H(noc::handleListEnrollmentTokens), Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters", {op("observer")}, H(noc::handleNocDatacenters), Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters", {op("observer")}, H(noc::handleNocClusters), Presence::Always, true},
    {L::Operator, "GET /v1/noc/hosts", {op("observer")}, H(noc::handleNocHosts), Presence::Always, true},
    {L::Operator, "GET /v1/noc/hosts/{id}", {op("observer")}, H(noc::handleNocHost), Presence::Always, true},
    {L::Operator, "POST /v1/noc/hosts/{id}/cordon", {op("infra")}, H(noc::handleNocCordon), Presence::Always, true},
    {L::Operator, "POST /v1/noc/hosts/{id}/drain", {op("infra")}, H(noc::handleNocDrain), Presence::Always, true},
    {L::Operator, "POST /v1/noc/hosts/{id}/undrain", {op("infra")}, H(noc::handleNocUndrain), Presence::Always, true},
    {L::Operator, "GET /v1/noc/incidents", {op("observer")}, H(noc::handleNocIncidents), Presence::Always, true},
    {L::Operator, "POST /v1/noc/incidents", {op("infra")}, H(noc::handleNocCreateIncident), Presence::Always, true},
    {L::Operator, "POST /v1/noc/incidents/{id}/ack", {op("infra")}, H(noc::handleNocIncidentAck), Presence::Always, true},
    {L::Operator, "POST /v1/noc/incidents/{id}/resolve", {op("infra")}, H(noc::handleNocIncidentResolve), Presence::Always, true},
    {L::Operator, "POST /v1/noc/alerts/ingest", {}, H(noc::handleNocAlertIngest), Presence::Always, true},
    {L::Operator, "GET /v1/noc/alerts", {op("observer")}, H(noc::handleNocAlerts), Presence::Always, true},
    {L::Operator, "POST /v1/noc/alerts/{fingerprint}/ack", {op("infra")}, H(noc::handleNocAlertAck), Presence::Always, true},
    {L::Operator, "POST /v1/noc/alerts/{fingerprint}/resolve", {op("infra")}, H(noc::handleNocAlertResolve), Presence::Always, true},
    {L::Operator, "GET /v1/noc/backups", {op("observer")}, H(noc::handleNocBackups), Presence::Always, true},
    {L::Operator, "GET /v1/noc/certificates", {op("observer")}, H(noc::handleNocCertificates), Presence::Always, true},
    {L::Operator, "GET /v1/noc/audit", {op("observer")}, H(noc::handleNocAudit), Presence::Always, true},
    {L::Operator, "POST /v1/noc/platform-releases", {op("releases")}, H(noc::releases::handleCreatePlatformRelease), Presence::Always, true},
    {L::Operator, "GET /v1/noc/platform-releases", {op("observer")}, H(noc::releases::handleListPlatformReleases), Presence::Always, true},
    {L::Operator, "GET /v1/noc/platform-releases/{version}", {op("observer")}, H(noc::releases::handleGetPlatformRelease), Presence::Always, true},
    {L::Operator, "PUT /v1/noc/datacenters/{id}/release-policy", {op("releases")}, H(noc::releases::handleSetReleasePolicy), Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/release-policy", {op("observer")}, H(noc::releases::handleGetReleasePolicy), Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/connection", {op("observer")}, H(noc::remote::handleGetDCConnection), Presence::Always, true},
    {L::Operator, "PUT /v1/noc/datacenters/{id}/connection", {human("admin")}, H(noc::remote::handleSetDCConnection), Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/datacenters/{id}/connection", {human("admin")}, H(noc::remote::handleDeleteDCConnection), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/push-release", {op("releases")}, H(noc::remote::handlePushRelease), Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/rollouts", {op("observer")}, HA(noc::remote::proxyRolloutMut, "list"), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts", {op("releases")}, HA(noc::remote::proxyRolloutMut, "create"), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/advance", {op("releases")}, HA(noc::remote::proxyRolloutMut, "advance"), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/pause", {op("releases")}, HA(noc::remote::proxyRolloutMut, "pause"), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/cancel", {op("releases")}, HA(noc::remote::proxyRolloutMut, "cancel"), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/rollouts/{rid}/rollback", {op("releases")}, HA(noc::remote::proxyRolloutMut, "rollback"), Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/hosts", {op("observer")}, HA(noc::remote::proxyGet, "/v1/noc/hosts"), Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}/clusters", {op("observer")}, HA(noc::remote::proxyGet, "/v1/noc/clusters"), Presence::Always, true},
    {L::Operator, "POST /v1/noc/releases", {op("releases")}, H(noc::releases::handleCreateRelease), Presence::Always, true},
    {L::Operator, "GET /v1/noc/releases", {op("observer")}, H(noc::releases::handleListReleases), Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts", {op("releases")}, H(noc::releases::handleCreateRollout), Presence::Always, true},
    {L::Operator, "GET /v1/noc/rollouts", {op("observer")}, H(noc::releases::handleListRollouts), Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/advance", {op("releases")}, H(noc::releases::handleAdvanceRollout), Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/pause", {op("releases")}, H(noc::releases::handlePauseRollout), Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/cancel", {op("releases")}, H(noc::releases::handleCancelRollout), Presence::Always, true},
    {L::Operator, "POST /v1/noc/rollouts/{id}/rollback", {op("releases")}, H(noc::releases::handleRollbackRollout), Presence::Always, true},
    {L::Operator, "POST /v1/noc/silences", {op("infra")}, H(noc::handleCreateSilence), Presence::Always, true},
    {L::Operator, "GET /v1/noc/silences", {op("observer")}, H(noc::handleListSilences), Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/silences/{id}", {op("infra")}, H(noc::handleDeleteSilence), Presence::Always, true},
    {L::Operator, "GET /v1/noc/operators", {human("admin")}, H(noc::handleListOperators), Presence::Always, true},
    {L::Operator, "POST /v1/noc/operators", {human("admin")}, H(noc::handleCreateOperator), Presence::Always, true},
    {L::Operator, "PATCH /v1/noc/operators/{id}", {human("admin")}, H(noc::handlePatchOperator), Presence::Always, true},
    {L::Operator, "POST /v1/noc/service-tokens", {human("admin")}, H(noc::handleMintServiceToken), Presence::Always, true},
    {L::Operator, "GET /v1/noc/service-tokens", {human("admin")}, H(noc::handleListServiceTokens), Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/service-tokens/{id}", {human("admin")}, H(noc::handleRevokeServiceToken), Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters/{id}/gateway-credentials", {op("observer")}, H(noc::handleListGatewayCreds), Presence::Always, true},
    {L::Operator, "POST /v1/noc/clusters/{id}/gateway-credentials", {op("infra")}, H(noc::handleCreateGatewayCred), Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/gateway-credentials/{id}", {op("infra")}, H(noc::handleRevokeGatewayCred), Presence::Always, true},
    {L::Operator, "DELETE /v1/noc/enrollment-tokens/{id}", {op("infra")}, H(noc::handleRevokeEnrollmentToken), Presence::Always, true},
    {L::Operator, "POST /v1/noc/restores", {op("infra")}, H(noc::handleCreateRestore), Presence::Always, true},
    {L::Operator, "GET /v1/noc/restores", {op("observer")}, H(noc::handleListRestores), Presence::Always, true},
    {L::Operator, "POST /v1/noc/slos", {op("admin")}, H(noc::handleCreateSLO), Presence::Always, true},
    {L::Operator, "GET /v1/noc/slos", {op("observer")}, H(noc::handleListSLOs), Presence::Always, true},
    {L::Operator, "GET /v1/noc/fleet", {op("observer")}, H(noc::views::handleNocFleet), Presence::Always, true},
    {L::Operator, "GET /v1/noc/datacenters/{id}", {op("observer")}, H(noc::views::handleNocDatacenter), Presence::Always, true},
    {L::Operator, "GET /v1/noc/clusters/{id}", {op("observer")}, H(noc::views::handleNocCluster), Presence::Always, true},
    {L::Operator, "GET /v1/noc/search", {op("observer")}, H(noc::views::handleNocSearch), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters", {op("admin")}, H(noc::handleNocCreateDatacenter), Presence::Always, true},
    {L::Operator, "POST /v1/noc/datacenters/{id}/clusters", {op("admin")}, H(noc::handleNocCreateCluster), Presence::Always, true},
    {L::Operator, "PUT /v1/noc/datacenters/{id}/whitelabel", {op("admin")}, H(noc::handleNocWhitelabel), Presence::Always, true},
    {L::Operator, "GET /healthz", {}, H(handleHealthz)},
    {L::Operator, "GET /version", {}, H(handleVersion)},
    {L::Operator, "/", {}, CONSOLE(nocpanel, "/")},
};

#undef H
#undef HA
#undef CONSOLE

using ElementFactory = std::function<Handler(Server&, const ChainElement&, Handler next)>;

// The chain elements that exist in the program. Each call builds a fresh
// instance, so no two registrations share state (rate-limit buckets above
// all).
const std::map<K, ElementFactory>& elementFactories() {
  // A function-local static, built once on first use; C++ makes that first initialisation
  // thread-safe. None of the lambdas capture anything, so the map holds only makers. Each call of
  // a maker returns a new middleware around the given next handler. A kind without an entry here
  // makes isBound false for every row that uses it.
  static const std::map<K, ElementFactory> factories = {
      {K::RateLimit,
       [](Server&, const ChainElement& e, Handler next) { return chains::rateLimit(e.burst, e.rate)(std::move(next)); }},
      {K::Artifact, [](Server& s, const ChainElement&, Handler next) { return chains::artifactOnly(s, std::move(next)); }},
      {K::GatewayToken,
       [](Server& s, const ChainElement&, Handler next) { return chains::gatewayTokenMiddleware(s, std::move(next)); }},
      {K::GatewayCluster,
       [](Server& s, const ChainElement&, Handler next) {
         // Takes no data from the element; which gateway cluster applies is left to the middleware
         // and the Server it is given.
         return chains::gatewayClusterMiddleware(s, std::move(next));
       }},
      {K::Node, [](Server& s, const ChainElement&, Handler next) { return chains::nodeMiddleware(s, std::move(next)); }},
      {K::Tenant,
       [](Server& s, const ChainElement&, Handler next) { return chains::sessionOrKeyMiddleware(s, std::move(next)); }},
      {K::Operator,
       [](Server& s, const ChainElement& e, Handler next) {
         // e refers to an element inside kRoutes, a namespace-scope const vector that lives as
         // long as the program. The role string passed here is the one written with op() in the
         // row.
         return chains::operatorMiddleware(s, e.role, std::move(next));
       }},
      {K::HumanOperator,
       [](Server& s, const ChainElement& e, Handler next) {
         // Differs from the Operator entry only in the middleware it calls; the role comes from
         // human() in the row.
         return chains::humanOperatorMiddleware(s, e.role, std::move(next));
       }},
  };
  // The lookups in buildRoute and isBound all read this one map.
  return factories;
}

// Innermost first: the handler, then each element around it, so the first
// element of the row is the one that sees the request first.
Handler buildRoute(Server& s, const RouteRow& row) {
  // Only the handler is wrapped in answerFailure, inside bindRoute. The chain elements added below
  // sit outside that try, so whatever they throw or answer does not pass through writeErrStatus
  // there.
  Handler h = bindRoute(s, row.handler);
  // Walking the chain in reverse for {kTenant, kArtifact}: the first pass wraps the handler in
  // artifact, the second wraps that in tenant. A request therefore meets tenant, then artifact,
  // then the handler. .at throws std::out_of_range for a kind with no factory, so callers check
  // isBound first.
  for (auto it = row.chain.rbegin(); it != row.chain.rend(); ++it) h = elementFactories().at(it->kind)(s, *it, h);
  return h;
}

// An exact comparison: a trailing slash or a query-free variant of these paths does not match.
bool isHealthOrVersion(const std::string& path) { return path == "/healthz" || path == "/version"; }

// The order Routes registers in: the tenant routes of the public listener,
// the internal routes, the public console and administration routes, the
// public copy of the operator API, health and version, metrics; then the
// operator listener. Matching never depends on it; it only keeps start-up
// deterministic.
int registrationPhase(const Registration& reg) {
  // patternPath drops the method, so "GET /healthz" gives "/healthz", while a pattern with no
  // method such as "/git/" is kept whole.
  const std::string path = patternPath(reg.row->pattern);
  // This tests the registration's listener, not the row's. An alsoPublic copy of an operator row
  // has reg.listener Public, so it does not stop here; it reaches the row->listener test further
  // down instead.
  if (reg.listener == L::Operator) return 8;
  if (reg.listener == L::Internal) {
    // On the internal listener, "/healthz" and "/version" get 5, "/metrics" gets 7, and every
    // agent, gateway and registry row gets 1.
    if (isHealthOrVersion(path)) return 5;
    if (path == "/metrics") return 7;
    return 1;
  }
  // Only alsoPublic copies get here. For example, the public copy of "POST /v1/noc/login" gets
  // phase 3, while its operator registration got 8 above.
  if (reg.row->listener == L::Operator) return 3;
  if (isHealthOrVersion(path)) return 4;
  if (path == "/metrics") return 6;
  // rfind(prefix, 0) == 0 is a starts-with test. It puts "/admin/overview" and "/admin/grafana/"
  // in phase 2 with the consoles. The public "GET /metrics" rows were already given 6 on the line
  // before.
  if (path == "/" || path == "/panel/" || path.rfind("/admin/", 0) == 0) return 2;
  // The rest of the public listener: the tenant API, signup, login, branding, logout, the
  // source-deployment rows and "/git/".
  return 0;
}

// Uses the stream's default formatting, six significant digits with no fixed notation: 0.5 gives
// "0.5", 6.0 gives "6", and 1234567 would give "1.23457e+06".
std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::string elementText(const ChainElement& e) {
  switch (e.kind) {
    // For example, rate(10, 1) renders as "rate:10,1" and rate(5, 0.5) as "rate:5,0.5".
    case K::RateLimit: return "rate:" + number(e.burst) + "," + number(e.rate);
    case K::Tenant: return "tenant";
    case K::Artifact: return "artifact";
    case K::GatewayToken: return "gateway-token";
    case K::GatewayCluster: return "gateway-cluster";
    case K::Node: return "node";
    case K::Operator: return "operator:" + e.role;
    case K::HumanOperator: return "human:" + e.role;
  }
  // Returned for a kind value that no case names.
  return "";
}

}  // namespace

// The text form of a listener, each enumerator with its own lowercase word.
const char* listenerName(Listener l) {
  switch (l) {
    case L::Public:
      return "public";
    case L::Internal:
      return "internal";
    case L::Operator:
      return "operator";
  }
  // Returned only for a value that none of the three cases name.
  return "";
}

// Returns a reference to the static table itself. Registrations hold pointers to these rows, and
// that works because kRoutes is never changed and lives as long as the program.
const std::vector<RouteRow>& routeTable() { return kRoutes; }

std::vector<Registration> allRegistrations() {
  std::vector<Registration> regs;
  for (const RouteRow& row : kRoutes) {
    // The pointer goes into kRoutes, never into a copy, so row identity holds across calls.
    // NoticeRoutes depends on this when it compares handler.fn.
    regs.push_back({row.listener, &row});
    // An alsoPublic row yields two registrations that share one row: for example, "GET /v1/noc/me"
    // goes on the operator listener and again on the public one. Each registration is built
    // separately later, so the two get separate chain instances.
    if (row.alsoPublic) regs.push_back({L::Public, &row});
  }
  // stable_sort keeps table order inside each phase. Two public tenant rows in phase 0 therefore
  // register in the order they are written, and the operator rows keep their table order in phase
  // 8.
  std::stable_sort(regs.begin(), regs.end(), [](const Registration& a, const Registration& b) {
    return registrationPhase(a) < registrationPhase(b);
  });
  return regs;
}

// Starts from the phase-sorted list and only drops rows, so the order of allRegistrations carries
// through to what this returns.
std::vector<Registration> registrationsFor(const std::string& env) {
  // Exactly "prod": the same test as everywhere else the environment matters.
  const bool prod = env == "prod";
  std::vector<Registration> regs;
  for (const Registration& reg : allRegistrations()) {
    // The two public "GET /metrics" rows are split this way. With env "prod", only the
    // gateway-token row is kept; with any other text, including "" and "Prod", only the open
    // OutsideProd row is kept. So each environment registers exactly one of them. Presence::Always
    // rows pass both tests.
    if (reg.row->presence == Presence::ProdOnly && !prod) continue;
    if (reg.row->presence == Presence::OutsideProd && prod) continue;
    regs.push_back(reg);
  }
  return regs;
}

// Routes, NoticeRoutes and NocRoutes all skip a row for which this is false. An element kind with
// no factory therefore stops the row from registering rather than making buildRoute's .at throw at
// start-up.
bool isBound(const RouteRow& row) {
  if (!row.handler.bound()) return false;
  return std::all_of(row.chain.begin(), row.chain.end(),
                     [](const ChainElement& e) { return elementFactories().count(e.kind) > 0; });
}

namespace {

// The one place a failure leaving a handler is answered: call makes the
// handler's task inside the try, so a handler that fails before its first
// await is answered as well. The handler, the server, the request and the
// answer all outlive the call.
template <class Call>
async::Task<void> answerFailure(Call call, Response& w) {
  // The failure is kept and answered after the try-catch, through the exception_ptr overload of
  // writeErrStatus. That overload treats an unknown type like any other error, so it is answered
  // 500.
  std::exception_ptr failure;
  try {
    co_await call();
  } catch (const http::BodyError&) {
    throw;
  } catch (...) {
    // Catches everything else, ClientError and the unauthorized, forbidden and not-found kinds
    // included; writeErrStatus picks their statuses.
    failure = std::current_exception();
  }
  // A handler that completes normally leaves failure null, and nothing more is written.
  if (failure) writeErrStatus(w, failure);
}

}  // namespace

// Not a coroutine: it returns answerFailure's task directly, so its own parameters end when it
// returns. fn is therefore captured by value, while s, w and r are references to the caller's
// objects, which the task's frame keeps through the lambda.
async::Task<void> runHandler(HandlerFn fn, Server& s, Response& w, Request& r) {
  return answerFailure([fn, &s, &w, &r] { return fn(s, w, r); }, w);
}

// bindRoute turns a row's handler into a multiplexer handler. A plain function pointer takes the
// first branch; a factory row takes the second.
Handler bindRoute(Server& s, const RouteHandler& handler) {
  // The Server outlives every multiplexer it fills, and the multiplexer
  // keeps each returned handler (with the made one it holds) for its life.
  Server* self = &s;
  // A plain handler. The lambda keeps only the server pointer and the function pointer, so copies
  // of it are cheap and share no state.
  if (handler.fn) {
    HandlerFn fn = handler.fn;
    return [self, fn](Response& w, Request& r) { return runHandler(fn, *self, w, r); };
  }
  if (handler.factory) {
    // The factory runs once, at binding time, not per request. For example,
    // HA(noc::remote::proxyGet, "/v1/noc/hosts") calls proxyGet(s, "/v1/noc/hosts") once for each
    // registration. The shared_ptr lets copies of the returned lambda use that one made handler.
    auto made = std::make_shared<const Handler>(handler.factory(s, std::string(handler.arg)));
    return [made](Response& w, Request& r) {
      // call binds to the handler that made owns, not to a local. The reference captured below
      // stays valid for as long as the lambda that holds made is kept.
      const Handler& call = *made;
      return answerFailure([&call, &w, &r] { return call(w, r); }, w);
    };
  }
  // Reached when the row has neither a function nor a factory, and it fails start-up with the
  // row's handler name. isBound is checked before buildRoute is called from the Routes methods.
  throw std::logic_error("route handler " + std::string(handler.name) + " is not written yet");
}

// Joins the elements with "+", so {kTenant, kArtifact} gives "tenant+artifact" and {rate(10, 1)}
// gives "rate:10,1". An empty chain prints "none" rather than "".
std::string chainText(const Chain& chain) {
  if (chain.empty()) return "none";
  std::string out;
  for (const ChainElement& e : chain) {
    if (!out.empty()) out += "+";
    out += elementText(e);
  }
  return out;
}

// H rows have an empty argument and print only the name. A CONSOLE row prints, for example,
// panel.serveDist("/panel/"). The Grafana row's "" argument counts as empty, so only its name is
// shown.
std::string handlerText(const RouteRow& row) {
  const std::string name(row.handler.name);
  if (row.handler.arg.empty()) return name;
  return name + "(\"" + std::string(row.handler.arg) + "\")";
}

// Splits at the first space: "GET /healthz" gives "GET", and a pattern with no method such as
// "/git/" or "/" gives "ANY".
std::string patternMethod(const std::string& pattern) {
  auto sp = pattern.find(' ');
  return sp == std::string::npos ? "ANY" : pattern.substr(0, sp);
}

// The rest after the first space: "DELETE /v1/apps/{id}" gives "/v1/apps/{id}", and "/panel/" is
// returned whole.
std::string patternPath(const std::string& pattern) {
  auto sp = pattern.find(' ');
  return sp == std::string::npos ? pattern : pattern.substr(sp + 1);
}

void Server::Routes(http::ServeMux& publicMux, http::ServeMux& internalMux) {
  for (const Registration& reg : registrationsFor(cfg_.Env)) {
    // Only the operator listener's own registrations are left out here. The alsoPublic copies
    // carry listener Public, so they are registered on publicMux.
    if (reg.listener == L::Operator || !isBound(*reg.row)) continue;
    // After the test above, only Public and Internal remain, so any registration that is not
    // Public goes to internalMux.
    http::ServeMux& mux = reg.listener == L::Public ? publicMux : internalMux;
    mux.handle(reg.row->pattern, buildRoute(*this, *reg.row));
  }
}

void Server::NoticeRoutes(http::ServeMux& noticeMux) {
  for (const Registration& reg : registrationsFor(cfg_.Env)) {
    // Matches by function pointer, so a factory row can never match. Any internal row bound to
    // handleGitReceived under another pattern would be taken as well. The row built here is a
    // second instance, separate from the one Routes put on internalMux.
    if (reg.listener != L::Internal || reg.row->handler.fn != &apps::handleGitReceived || !isBound(*reg.row)) continue;
    noticeMux.handle(reg.row->pattern, buildRoute(*this, *reg.row));
  }
}

void Server::NocRoutes(http::ServeMux& nocMux) {
  for (const Registration& reg : registrationsFor(cfg_.Env)) {
    // Only registrations whose listener is Operator; the public copies of the same rows were given
    // to Routes.
    if (reg.listener != L::Operator || !isBound(*reg.row)) continue;
    nocMux.handle(reg.row->pattern, buildRoute(*this, *reg.row));
  }
}

}  // namespace quorvel::api
