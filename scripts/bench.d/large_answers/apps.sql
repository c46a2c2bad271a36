-- One GET /v1/apps with an API key, statement by statement; keep in step with
-- the code they mirror:
--   the session lookup (kSelectSessionTenant, internal/api/sessions.cpp) and
--   the key lookup (kSelectTenantByKey, internal/auth/authenticator.cpp);
--   handleListApps (internal/api/apps.cpp): kListApps, then
--   kSelectDeclaredSecrets in resolveAppSecrets with the declared slugs.
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
SELECT a.id, a.tenant_id, a.project_id, a.name, a.slug, a.image, a.port, a.env, a.restart_policy,
       a.memory_mib, a.vcpus, a.replicas,
       (SELECT d.status FROM deployments d WHERE d.app_id = a.id ORDER BY d.created_at DESC LIMIT 1),
       EXISTS (SELECT 1 FROM databases db WHERE db.tenant_id = :tenant AND db.status = 'running'),
       EXISTS (SELECT 1 FROM caches c WHERE c.tenant_id = :tenant AND c.status = 'running'),
       a.secrets, a.created_at
FROM apps a
WHERE a.tenant_id = :tenant AND NOT a.is_database AND NOT a.is_cache ORDER BY a.created_at DESC, a.id DESC;
SELECT id, slug, status, version, last_rotated_at, expires_at,
       expires_at IS NOT NULL AND expires_at < now() AS expired
FROM secrets
WHERE tenant_id = :tenant AND status <> 'deleted' AND slug IN (SELECT jsonb_array_elements_text(:slugs::jsonb));
