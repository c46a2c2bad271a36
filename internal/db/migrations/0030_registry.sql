CREATE TABLE IF NOT EXISTS registry_pools (
    id            UUID PRIMARY KEY,
    app_id        UUID NOT NULL REFERENCES apps(id),
    tenant_id     UUID NOT NULL REFERENCES tenants(id),
    slug          TEXT NOT NULL UNIQUE,
    status        TEXT NOT NULL DEFAULT 'provisioning',
    deployment_id UUID REFERENCES deployments(id),
    port          INT,
    vm_ip         TEXT,
    error         TEXT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS registry_pools_tenant_idx ON registry_pools (tenant_id);

CREATE UNIQUE INDEX IF NOT EXISTS registry_pools_port_unique_idx ON registry_pools (port)
    WHERE port IS NOT NULL;

-- Only the hex SHA-256 of a credential's secret is kept.
CREATE TABLE IF NOT EXISTS registry_credentials (
    name        TEXT PRIMARY KEY,
    scopes      JSONB NOT NULL,
    secret_hash TEXT NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- The registry service owns the rest of these tables. BIGINT times are Unix
-- times written by it, 0 when unset.
CREATE TABLE IF NOT EXISTS registry_repos (
    name       TEXT PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS registry_tags (
    repo            TEXT NOT NULL REFERENCES registry_repos(name) ON DELETE CASCADE,
    tag             TEXT NOT NULL,
    manifest_digest TEXT NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (repo, tag)
);

CREATE INDEX IF NOT EXISTS registry_tags_digest_idx ON registry_tags (manifest_digest);

CREATE TABLE IF NOT EXISTS registry_manifests (
    digest        TEXT PRIMARY KEY,
    media_type    TEXT NOT NULL,
    size          BIGINT NOT NULL,
    config_digest TEXT,
    layers        JSONB NOT NULL DEFAULT '[]',
    refcount      BIGINT NOT NULL DEFAULT 0,
    status        TEXT NOT NULL DEFAULT 'active',
    tombstoned_at BIGINT NOT NULL DEFAULT 0,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS registry_manifests_status_idx ON registry_manifests (status);

CREATE TABLE IF NOT EXISTS registry_blobs (
    digest        TEXT PRIMARY KEY,
    size          BIGINT NOT NULL,
    refcount      BIGINT NOT NULL DEFAULT 0,
    status        TEXT NOT NULL DEFAULT 'active',
    tombstoned_at BIGINT NOT NULL DEFAULT 0,
    created_at    BIGINT NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS registry_blobs_status_idx ON registry_blobs (status);

CREATE TABLE IF NOT EXISTS registry_uploads (
    id         TEXT PRIMARY KEY,
    repo       TEXT NOT NULL,
    size       BIGINT NOT NULL DEFAULT 0,
    updated_at BIGINT NOT NULL DEFAULT 0
);

ALTER TABLE apps ADD COLUMN IF NOT EXISTS is_registry_pool BOOLEAN NOT NULL DEFAULT false;
