-- One GET /v1/databases with an API key, statement by statement; keep in step with
-- the code they mirror: the session and key lookups (as apps.sql), then
-- handleListDatabases (internal/api/services/databases.cpp): kListDatabases.
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
SELECT d.id, d.tenant_id, d.app_id, d.slug, d.version, d.image, d.size_mb, d.status, a.memory_mib, a.vcpus, d.volume_id, d.deployment_id, d.db_user, d.db_name, d.vm_ip, d.replica_of, d.port, d.error, d.last_backup_at, d.created_at, d.updated_at FROM databases d JOIN apps a ON a.id = d.app_id WHERE d.tenant_id = :tenant ORDER BY d.created_at, d.id;
