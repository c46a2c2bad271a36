CREATE TABLE IF NOT EXISTS tenants (
    id           UUID PRIMARY KEY,
    name         TEXT NOT NULL,
    slug         TEXT NOT NULL UNIQUE,
    api_key_hash BYTEA NOT NULL,
    limits       JSONB NOT NULL DEFAULT '{}',
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS nodes (
    id           UUID PRIMARY KEY,
    hostname     TEXT NOT NULL UNIQUE,
    ip           TEXT NOT NULL DEFAULT '',
    region       TEXT NOT NULL DEFAULT '',
    labels       JSONB NOT NULL DEFAULT '{}',
    capacity     JSONB NOT NULL DEFAULT '{"max_vms": 8}',
    status       TEXT NOT NULL DEFAULT 'new',
    token_hash   BYTEA,
    vms_count    INT NOT NULL DEFAULT 0,
    last_seen_at TIMESTAMPTZ,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS apps (
    id             UUID PRIMARY KEY,
    tenant_id      UUID NOT NULL REFERENCES tenants(id),
    name           TEXT NOT NULL,
    slug           TEXT NOT NULL,
    image          TEXT NOT NULL,
    port           INT NOT NULL DEFAULT 8080,
    env            JSONB NOT NULL DEFAULT '{}',
    restart_policy TEXT NOT NULL DEFAULT 'always',
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (tenant_id, slug)
);

CREATE TABLE IF NOT EXISTS deployments (
    id         UUID PRIMARY KEY,
    app_id     UUID NOT NULL REFERENCES apps(id),
    tenant_id  UUID NOT NULL REFERENCES tenants(id),
    image      TEXT NOT NULL,
    status     TEXT NOT NULL DEFAULT 'pending',
    node_id    UUID REFERENCES nodes(id),
    vm_id      TEXT,
    vm_ip      TEXT,
    attempts   INT NOT NULL DEFAULT 0,
    error      TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS idx_deployments_status ON deployments (status)
    WHERE status IN ('pending', 'scheduled', 'booting', 'running');

CREATE TABLE IF NOT EXISTS tasks (
    id            UUID PRIMARY KEY,
    deployment_id UUID REFERENCES deployments(id),
    node_id       UUID NOT NULL REFERENCES nodes(id),
    type          TEXT NOT NULL,
    payload       JSONB NOT NULL DEFAULT '{}',
    status        TEXT NOT NULL DEFAULT 'pending',
    attempt       INT NOT NULL DEFAULT 0,
    error         TEXT,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    claimed_at    TIMESTAMPTZ,
    finished_at   TIMESTAMPTZ
);

-- The database, not the writers, guarantees one live task per deployment:
-- of two writers queueing work for the same deployment the second gets 23505.
CREATE UNIQUE INDEX IF NOT EXISTS idx_tasks_active ON tasks (deployment_id)
    WHERE status IN ('pending', 'claimed', 'running');

CREATE INDEX IF NOT EXISTS idx_tasks_pending ON tasks (status, node_id)
    WHERE status = 'pending';
