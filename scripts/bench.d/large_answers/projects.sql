-- One GET /v1/projects with an API key, statement by statement; keep in step with
-- the code they mirror: the session and key lookups (as apps.sql), then
-- handleListProjects (internal/api/tenants/projects.cpp): kListProjects.
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
SELECT id, tenant_id, slug, name, limits FROM projects WHERE tenant_id = :tenant ORDER BY slug;
