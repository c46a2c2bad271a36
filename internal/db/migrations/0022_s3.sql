CREATE TABLE IF NOT EXISTS s3_pools (
    id            UUID PRIMARY KEY,
    app_id        UUID NOT NULL REFERENCES apps(id),
    tenant_id     UUID NOT NULL REFERENCES tenants(id),
    slug          TEXT NOT NULL UNIQUE,
    version       TEXT NOT NULL,
    image         TEXT NOT NULL,
    size_mb       INT NOT NULL,
    status        TEXT NOT NULL DEFAULT 'provisioning',
    volume_id     UUID REFERENCES volumes(id),
    deployment_id UUID REFERENCES deployments(id),
    port          INT,
    admin_token   TEXT NOT NULL,
    kek_id        TEXT,
    enc_ts        TIMESTAMPTZ,
    vm_ip         TEXT,
    health        JSONB,
    error         TEXT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS s3_pools_tenant_idx ON s3_pools (tenant_id);

CREATE UNIQUE INDEX IF NOT EXISTS s3_pools_port_unique_idx ON s3_pools (port)
    WHERE port IS NOT NULL;

CREATE TABLE IF NOT EXISTS s3_buckets (
    id             UUID PRIMARY KEY,
    tenant_id      UUID NOT NULL REFERENCES tenants(id),
    pool_id        UUID NOT NULL REFERENCES s3_pools(id),
    slug           TEXT NOT NULL,
    -- Physical name in the pool, where bucket names are global.
    name           TEXT NOT NULL,
    status         TEXT NOT NULL DEFAULT 'provisioning',
    quota_bytes    BIGINT,
    retention_days INT,
    lifecycle      JSONB,
    usage_bytes    BIGINT NOT NULL DEFAULT 0,
    usage_objects  BIGINT NOT NULL DEFAULT 0,
    error          TEXT,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT s3_buckets_tenant_id_slug_key UNIQUE (tenant_id, slug),
    CONSTRAINT s3_buckets_name_key UNIQUE (name)
);

CREATE INDEX IF NOT EXISTS s3_buckets_pool_idx ON s3_buckets (pool_id);

CREATE TABLE IF NOT EXISTS s3_keys (
    id         UUID PRIMARY KEY,
    tenant_id  UUID NOT NULL REFERENCES tenants(id),
    name       TEXT NOT NULL,
    access_key TEXT NOT NULL UNIQUE,
    secret_key TEXT NOT NULL,
    kek_id     TEXT,
    enc_ts     TIMESTAMPTZ,
    status     TEXT NOT NULL DEFAULT 'active',
    rotated_at TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS s3_keys_tenant_idx ON s3_keys (tenant_id);

ALTER TABLE apps ADD COLUMN IF NOT EXISTS is_s3_pool BOOLEAN NOT NULL DEFAULT false;
