-- Secrets pools belong to the platform's own tenant. Its empty key digest
-- matches no API key (a digest is always 32 bytes), so it cannot log in.
INSERT INTO tenants (id, name, slug, api_key_hash, limits)
VALUES ('00000000-0000-0000-0000-000000000001', 'Platform', 'platform', ''::bytea, '{}')
ON CONFLICT (id) DO NOTHING;

ALTER TABLE apps ADD COLUMN is_secrets BOOLEAN NOT NULL DEFAULT false;

-- Declared secret references, [{"slug": ..., "env": ...}], resolved at boot.
ALTER TABLE apps ADD COLUMN secrets JSONB NOT NULL DEFAULT '[]';

CREATE TABLE secrets_pools (
    id             UUID PRIMARY KEY,
    app_id         UUID NOT NULL REFERENCES apps(id),
    tenant_id      UUID NOT NULL REFERENCES tenants(id),
    slug           TEXT NOT NULL UNIQUE,
    version        TEXT NOT NULL,
    image          TEXT NOT NULL,
    size_mb        INT NOT NULL,
    status         TEXT NOT NULL DEFAULT 'provisioning',
    tier           TEXT NOT NULL DEFAULT 'standalone',
    cluster_key    UUID,
    volume_id      UUID REFERENCES volumes(id),
    deployment_id  UUID REFERENCES deployments(id),
    vm_ip          TEXT,
    port           INT,
    token          TEXT,
    kek_id         TEXT,
    health         JSONB,
    sealed         BOOLEAN NOT NULL DEFAULT false,
    error          TEXT,
    last_backup_at TIMESTAMPTZ,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE UNIQUE INDEX secrets_pools_port_key ON secrets_pools (port)
    WHERE port IS NOT NULL;

-- Metadata only: secret values live in a secrets pool, never here.
CREATE TABLE secrets (
    id              UUID PRIMARY KEY,
    tenant_id       UUID NOT NULL REFERENCES tenants(id),
    slug            TEXT NOT NULL,
    path            TEXT NOT NULL,
    status          TEXT NOT NULL DEFAULT 'provisioning',
    version         INT NOT NULL DEFAULT 1,
    max_versions    INT NOT NULL DEFAULT 10,
    ttl_seconds     INT,
    last_rotated_at TIMESTAMPTZ,
    expires_at      TIMESTAMPTZ,
    error           TEXT,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, slug)
);

-- Metadata only: key material lives in a secrets pool's transit engine.
CREATE TABLE kms_keys (
    id          UUID PRIMARY KEY,
    tenant_id   UUID NOT NULL REFERENCES tenants(id),
    name        TEXT NOT NULL,
    key_type    TEXT NOT NULL DEFAULT 'aes256-gcm',
    path        TEXT NOT NULL,
    status      TEXT NOT NULL DEFAULT 'provisioning',
    usage_count BIGINT NOT NULL DEFAULT 0,
    error       TEXT,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, name)
);
