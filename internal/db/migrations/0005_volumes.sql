CREATE TABLE IF NOT EXISTS volumes (
    id          UUID PRIMARY KEY,
    tenant_id   UUID NOT NULL REFERENCES tenants(id),
    app_id      UUID NOT NULL REFERENCES apps(id),
    size_mb     INT NOT NULL CHECK (size_mb BETWEEN 64 AND 102400),
    status      TEXT NOT NULL DEFAULT 'provisioning',
    node_id     UUID REFERENCES nodes(id),
    -- NULL means local storage on node_id.
    storage_url TEXT,
    error       TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS volumes_app_idx ON volumes (app_id);

CREATE INDEX IF NOT EXISTS volumes_tenant_idx ON volumes (tenant_id);

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS volume_id UUID REFERENCES volumes(id);
