-- One GET /v1/apps/{id}/volumes with an API key, statement by statement; keep in step with
-- the code they mirror: the session and key lookups (as apps.sql), then
-- handleListVolumes (internal/api/apps/volumes.cpp): kListVolumes.
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
SELECT id, tenant_id, app_id, size_mb, status, node_id, storage_url, error, autoscale, last_resized_at, created_at, updated_at FROM volumes WHERE tenant_id = :tenant AND app_id = :app ORDER BY created_at, id;
