CREATE TABLE IF NOT EXISTS databases (
    id             UUID PRIMARY KEY,
    tenant_id      UUID NOT NULL REFERENCES tenants(id),
    app_id         UUID NOT NULL REFERENCES apps(id),
    slug           TEXT NOT NULL,
    version        TEXT NOT NULL,
    image          TEXT NOT NULL,
    size_mb        INT NOT NULL,
    status         TEXT NOT NULL DEFAULT 'provisioning',
    volume_id      UUID REFERENCES volumes(id),
    deployment_id  UUID REFERENCES deployments(id),
    db_user        TEXT NOT NULL,
    db_password    TEXT NOT NULL,
    db_name        TEXT NOT NULL,
    vm_ip          TEXT,
    error          TEXT,
    last_backup_at TIMESTAMPTZ,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, slug)
);

CREATE INDEX IF NOT EXISTS databases_tenant_idx ON databases (tenant_id);

ALTER TABLE apps ADD COLUMN IF NOT EXISTS is_database BOOLEAN NOT NULL DEFAULT false;
