-- One GET /v1/apps/{id}/deployments with an API key, statement by statement; keep in step with
-- the code they mirror: the session and key lookups (as apps.sql), then
-- handleListDeployments (internal/api/apps/deployments.cpp): kListDeployments.
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
SELECT id, app_id, tenant_id, image, status, node_id, vm_id, vm_ip, attempts, error, created_at, updated_at, replica_index, revision_id, health, last_health_at, unhealthy_since, health_failures, source_kind, source_ref FROM deployments WHERE app_id = :app AND tenant_id = :tenant ORDER BY created_at DESC, replica_index;
