-- One GET /v1/gateway/custom-domains with a per-cluster gateway credential,
-- statement by statement; keep in step with the code they mirror:
--   gatewayClusterMiddleware (internal/api/machine_auth.cpp): the credential;
--   handleGatewayCustomDomains (internal/api/custom_domains.cpp):
--   kSelectCustomDomainRoutes with kServedDeployments (internal/api/gateway.cpp).
SELECT cluster_id FROM gateway_credentials WHERE token_hash = :token_hash AND revoked_at IS NULL;
WITH served AS ( SELECT q.app_id, q.vm_ip FROM (  SELECT d.app_id, d.vm_ip,   max(d.created_at) OVER (PARTITION BY d.app_id, coalesce(d.revision_id, d.id)) AS revision_newest,   max(d.created_at) OVER (PARTITION BY d.app_id) AS app_newest  FROM deployments d JOIN apps a ON a.id = d.app_id  WHERE d.status = 'running' AND d.vm_ip <> '' AND d.health <> 'unhealthy'   AND (:cluster::uuid IS NULL OR d.cluster_id = :cluster::uuid)   AND NOT (:exclude_services::boolean AND (a.is_database OR a.is_cache OR a.is_secrets)) ) q WHERE q.revision_newest = q.app_newest) SELECT cd.domain, string_agg(s.vm_ip || ':' || a.port, ',' ORDER BY s.vm_ip), cd.tenant_id, cd.app_id FROM custom_domains cd JOIN served s ON s.app_id = cd.app_id JOIN apps a ON a.id = cd.app_id WHERE cd.status = 'issued' GROUP BY cd.id, a.id;
