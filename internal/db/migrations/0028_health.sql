ALTER TABLE deployments ADD COLUMN IF NOT EXISTS health TEXT NOT NULL DEFAULT 'unknown' CHECK (health IN ('unknown', 'healthy', 'unhealthy'));

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS last_health_at TIMESTAMPTZ;

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS unhealthy_since TIMESTAMPTZ;

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS health_failures INT NOT NULL DEFAULT 0;

CREATE INDEX IF NOT EXISTS deployments_health_idx ON deployments (health)
    WHERE status = 'running';
