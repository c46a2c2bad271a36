-- One GET /v1/gateway/routes with a per-cluster gateway credential, statement
-- by statement; keep in step with the code they mirror:
--   gatewayClusterMiddleware (internal/api/machine_auth.cpp): the credential;
--   handleGatewayRoutes (internal/api/gateway.cpp): kSelectAppRoutes with
--   kServedDeployments, then kS3PoolRunning and kRegistryPoolRunning (no pool
--   runs in the bench, so the pools' own reads are not reached).
SELECT cluster_id FROM gateway_credentials WHERE token_hash = :token_hash AND revoked_at IS NULL;
WITH served AS ( SELECT q.app_id, q.vm_ip FROM (  SELECT d.app_id, d.vm_ip,   max(d.created_at) OVER (PARTITION BY d.app_id, coalesce(d.revision_id, d.id)) AS revision_newest,   max(d.created_at) OVER (PARTITION BY d.app_id) AS app_newest  FROM deployments d JOIN apps a ON a.id = d.app_id  WHERE d.status = 'running' AND d.vm_ip <> '' AND d.health <> 'unhealthy'   AND (:cluster::uuid IS NULL OR d.cluster_id = :cluster::uuid)   AND NOT (:exclude_services::boolean AND (a.is_database OR a.is_cache OR a.is_secrets)) ) q WHERE q.revision_newest = q.app_newest) SELECT a.slug, t.slug, string_agg(s.vm_ip || ':' || a.port, ',' ORDER BY s.vm_ip), t.id, a.id FROM served s JOIN apps a ON a.id = s.app_id JOIN tenants t ON t.id = a.tenant_id GROUP BY a.id, t.id ORDER BY a.slug, t.slug;
SELECT EXISTS (SELECT 1 FROM s3_pools WHERE status = 'running');
SELECT EXISTS (SELECT 1 FROM registry_pools WHERE status = 'running');
