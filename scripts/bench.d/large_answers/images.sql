-- One GET /v1/apps/{id}/images with an API key, statement by statement; keep in step with
-- the code they mirror: the session and key lookups (as apps.sql), then
-- handleListAppImages (internal/api/apps/images.cpp): kSelectHistoryApp, kListAppImages.
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
SELECT 1 FROM apps WHERE id = :app AND tenant_id = :tenant AND NOT is_database;
SELECT image, date_trunc('second', created_at) FROM app_images WHERE app_id = :app ORDER BY created_at DESC;
