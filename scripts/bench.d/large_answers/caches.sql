-- One GET /v1/caches with an API key, statement by statement; keep in step with
-- the code they mirror: the session and key lookups (as apps.sql), then
-- handleListCaches (internal/api/services/caches.cpp): kListCaches.
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
SELECT c.id, c.tenant_id, c.app_id, c.slug, c.version, c.image, c.size_mb, c.status, c.tier, c.replica_of, a.memory_mib, a.vcpus, c.volume_id, c.deployment_id, c.vm_ip, c.port, c.eviction_policy, c.tls_enabled, c.error, c.last_backup_at, c.created_at, c.updated_at FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.tenant_id = :tenant ORDER BY c.created_at DESC, c.id;
