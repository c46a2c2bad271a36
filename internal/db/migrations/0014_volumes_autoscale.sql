ALTER TABLE volumes ADD COLUMN IF NOT EXISTS autoscale JSONB NOT NULL DEFAULT '{}';

ALTER TABLE volumes ADD COLUMN IF NOT EXISTS last_resized_at TIMESTAMPTZ;

CREATE TABLE IF NOT EXISTS events (
    id         UUID PRIMARY KEY,
    tenant_id  UUID REFERENCES tenants(id) ON DELETE CASCADE,
    type       TEXT NOT NULL,
    payload    JSONB NOT NULL DEFAULT '{}',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS events_tenant_ts_idx ON events (tenant_id, created_at DESC);

-- Stable external port: the connection string survives redeploys.
ALTER TABLE databases ADD COLUMN IF NOT EXISTS port INT;

CREATE UNIQUE INDEX IF NOT EXISTS databases_port_unique_idx ON databases (port)
    WHERE port IS NOT NULL;
