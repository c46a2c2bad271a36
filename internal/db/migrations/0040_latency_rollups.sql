ALTER TABLE app_metrics ADD COLUMN IF NOT EXISTS lat_sum_ms BIGINT NOT NULL DEFAULT 0;

ALTER TABLE app_metrics ADD COLUMN IF NOT EXISTS lat_count BIGINT NOT NULL DEFAULT 0;

-- Only complete hours are rolled up, so rerunning a roll-up rewrites the same
-- rows through the primary key instead of adding new ones.
CREATE TABLE IF NOT EXISTS metric_rollups_hourly (
    scope_kind TEXT NOT NULL CHECK (scope_kind IN ('datacenter', 'cluster')),
    scope_id   UUID NOT NULL,
    hour       TIMESTAMPTZ NOT NULL,
    requests   BIGINT NOT NULL DEFAULT 0,
    errors     BIGINT NOT NULL DEFAULT 0,
    lat_sum_ms BIGINT NOT NULL DEFAULT 0,
    lat_count  BIGINT NOT NULL DEFAULT 0,
    samples    INT NOT NULL DEFAULT 0,
    PRIMARY KEY (scope_kind, scope_id, hour)
);

CREATE INDEX IF NOT EXISTS metric_rollups_hourly_scope_idx ON metric_rollups_hourly (scope_kind, scope_id, hour DESC);
