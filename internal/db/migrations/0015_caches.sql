CREATE TABLE IF NOT EXISTS caches (
    id              UUID PRIMARY KEY,
    tenant_id       UUID NOT NULL REFERENCES tenants(id),
    app_id          UUID NOT NULL REFERENCES apps(id),
    slug            TEXT NOT NULL,
    version         TEXT NOT NULL,
    image           TEXT NOT NULL,
    size_mb         INT NOT NULL,
    status          TEXT NOT NULL DEFAULT 'provisioning',
    volume_id       UUID REFERENCES volumes(id),
    deployment_id   UUID REFERENCES deployments(id),
    password        TEXT NOT NULL,
    port            INT,
    vm_ip           TEXT,
    eviction_policy TEXT NOT NULL DEFAULT 'allkeys-lru',
    error           TEXT,
    last_backup_at  TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, slug)
);

CREATE INDEX IF NOT EXISTS caches_tenant_idx ON caches (tenant_id);

CREATE UNIQUE INDEX IF NOT EXISTS caches_port_unique_idx ON caches (port)
    WHERE port IS NOT NULL;

ALTER TABLE apps ADD COLUMN IF NOT EXISTS is_cache BOOLEAN NOT NULL DEFAULT false;
