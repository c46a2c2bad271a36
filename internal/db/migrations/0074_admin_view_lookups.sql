-- The administration lists read their newest rows from the front of these
-- indexes instead of sorting whole tables.
CREATE INDEX IF NOT EXISTS apps_created_idx ON apps (created_at DESC);

CREATE INDEX IF NOT EXISTS deployments_created_idx ON deployments (created_at DESC);

CREATE INDEX IF NOT EXISTS tasks_created_idx ON tasks (created_at DESC);

CREATE INDEX IF NOT EXISTS volumes_created_idx ON volumes (created_at DESC);

-- Caches needing attention first (degraded, then provisioning), newest first
-- within each group.
CREATE INDEX IF NOT EXISTS caches_attention_idx ON caches
    ((CASE status WHEN 'degraded' THEN 0 WHEN 'provisioning' THEN 1 ELSE 2 END), created_at DESC);

-- The alert events among all events; the list of types is the alerts view's.
CREATE INDEX IF NOT EXISTS events_alert_idx ON events (created_at DESC)
    WHERE type IN ('database_degraded', 'cache_degraded', 'storage_high_usage', 'database_cpu_high',
                   'backup_stale', 'cache_failover', 'app_unhealthy', 'app_health_recovered', 'db_failover',
                   'secrets_pool_sealed', 'secrets_pool_unsealed', 's3_pool_degraded', 's3_pool_recovered',
                   'bucket_provision_failed');
