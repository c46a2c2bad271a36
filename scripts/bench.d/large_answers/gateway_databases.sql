-- One GET /v1/gateway/databases with a per-cluster gateway credential,
-- statement by statement; keep in step with the code they mirror:
--   gatewayClusterMiddleware (internal/api/machine_auth.cpp): the credential;
--   handleGatewayDatabases (internal/api/databases.cpp): kSelectGatewayDatabases
--   (opening the wrapped passwords that follows is the server's own work).
SELECT cluster_id FROM gateway_credentials WHERE token_hash = :token_hash AND revoked_at IS NULL;
SELECT d.id, d.slug, d.db_user, d.db_password, d.db_name, d.vm_ip, t.slug FROM databases d JOIN tenants t ON t.id = d.tenant_id WHERE d.status = 'running' AND d.vm_ip IS NOT NULL AND d.vm_ip <> '' AND (:cluster::uuid IS NULL OR d.cluster_id = :cluster::uuid) ORDER BY d.id;
