-- Browser sessions of tenants and operators. Only the digest of the session
-- token is stored; logout and revocation set revoked_at and keep the row.
CREATE TABLE IF NOT EXISTS user_sessions (
    id          UUID PRIMARY KEY,
    kind        TEXT NOT NULL CHECK (kind IN ('tenant', 'operator')),
    tenant_id   UUID REFERENCES tenants(id) ON DELETE CASCADE,
    operator_id UUID,
    token_hash  BYTEA NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at  TIMESTAMPTZ NOT NULL,
    revoked_at  TIMESTAMPTZ,
    ip          TEXT NOT NULL DEFAULT '',
    user_agent  TEXT NOT NULL DEFAULT '',
    CHECK ((kind = 'tenant' AND tenant_id IS NOT NULL) OR kind = 'operator')
);

CREATE INDEX IF NOT EXISTS user_sessions_tenant_idx ON user_sessions (tenant_id)
    WHERE revoked_at IS NULL;

CREATE INDEX IF NOT EXISTS user_sessions_expires_idx ON user_sessions (expires_at)
    WHERE revoked_at IS NULL;

CREATE TABLE IF NOT EXISTS operators (
    id             UUID PRIMARY KEY,
    email          TEXT NOT NULL CONSTRAINT operators_email_key UNIQUE,
    name           TEXT NOT NULL DEFAULT '',
    password_hash  TEXT NOT NULL,
    role           TEXT NOT NULL DEFAULT 'observer' CHECK (role IN ('observer', 'infra', 'releases', 'admin')),
    totp_secret    BYTEA,
    totp_confirmed BOOLEAN NOT NULL DEFAULT false,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    disabled_at    TIMESTAMPTZ
);

-- user_sessions is created before operators, so its reference is added here,
-- dropped first so that a second run ends in the same single constraint.
ALTER TABLE user_sessions DROP CONSTRAINT IF EXISTS user_sessions_operator_id_fkey;

ALTER TABLE user_sessions ADD CONSTRAINT user_sessions_operator_id_fkey
    FOREIGN KEY (operator_id) REFERENCES operators(id) ON DELETE CASCADE;

CREATE INDEX IF NOT EXISTS user_sessions_operator_idx ON user_sessions (operator_id)
    WHERE revoked_at IS NULL;

CREATE TABLE IF NOT EXISTS releases (
    id                   UUID PRIMARY KEY,
    version              TEXT NOT NULL,
    component            TEXT NOT NULL,
    os                   TEXT NOT NULL DEFAULT 'linux',
    arch                 TEXT NOT NULL DEFAULT 'amd64',
    sha256               TEXT NOT NULL,
    bytes                BIGINT NOT NULL DEFAULT 0,
    artifact_uri         TEXT NOT NULL,
    protocol_min         INT NOT NULL DEFAULT 1,
    protocol_max         INT NOT NULL DEFAULT 1,
    schema_compatibility TEXT NOT NULL DEFAULT '',
    signing_key_id       TEXT NOT NULL DEFAULT '',
    signature            TEXT NOT NULL DEFAULT '',
    channel              TEXT NOT NULL DEFAULT 'stable',
    created_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    created_by           UUID REFERENCES operators(id),
    UNIQUE (component, version, os, arch)
);

CREATE INDEX IF NOT EXISTS releases_component_idx ON releases (component, channel);

CREATE TABLE IF NOT EXISTS rollouts (
    id            UUID PRIMARY KEY,
    release_id    UUID NOT NULL REFERENCES releases(id),
    datacenter_id UUID NOT NULL REFERENCES datacenters(id) ON DELETE CASCADE,
    strategy      JSONB NOT NULL DEFAULT '{}',
    state         TEXT NOT NULL DEFAULT 'planned' CHECK (state IN ('planned', 'prechecking', 'downloading', 'verifying', 'canary', 'rolling', 'validating', 'succeeded', 'paused', 'failed', 'cancelled', 'rolled_back')),
    targets       JSONB NOT NULL DEFAULT '[]',
    progress      JSONB NOT NULL DEFAULT '{}',
    pause_reason  TEXT NOT NULL DEFAULT '',
    created_by    UUID REFERENCES operators(id),
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS rollouts_dc_idx ON rollouts (datacenter_id, state);

CREATE TABLE IF NOT EXISTS incidents (
    id              UUID PRIMARY KEY,
    datacenter_id   UUID REFERENCES datacenters(id) ON DELETE CASCADE,
    cluster_id      UUID REFERENCES clusters(id) ON DELETE CASCADE,
    severity        TEXT NOT NULL DEFAULT 'warning' CHECK (severity IN ('critical', 'warning', 'info')),
    state           TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'acknowledged', 'resolved')),
    title           TEXT NOT NULL DEFAULT '',
    evidence        JSONB NOT NULL DEFAULT '{}',
    assignee        UUID REFERENCES operators(id),
    acknowledged_at TIMESTAMPTZ,
    resolved_at     TIMESTAMPTZ,
    started_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS incidents_dc_idx ON incidents (datacenter_id, state);

-- One row per datacenter and fingerprint: a resent alert updates its row.
CREATE TABLE IF NOT EXISTS alerts (
    id              UUID PRIMARY KEY,
    datacenter_id   UUID NOT NULL REFERENCES datacenters(id) ON DELETE CASCADE,
    cluster_id      UUID REFERENCES clusters(id) ON DELETE CASCADE,
    fingerprint     TEXT NOT NULL,
    severity        TEXT NOT NULL DEFAULT 'warning' CHECK (severity IN ('critical', 'warning', 'info')),
    state           TEXT NOT NULL DEFAULT 'active' CHECK (state IN ('active', 'resolved', 'stale')),
    title           TEXT NOT NULL DEFAULT '',
    body            JSONB NOT NULL DEFAULT '{}',
    first_seen_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    resolved_at     TIMESTAMPTZ,
    assignee        UUID REFERENCES operators(id),
    acknowledged_at TIMESTAMPTZ,
    origin          TEXT NOT NULL DEFAULT '',
    UNIQUE (datacenter_id, fingerprint)
);

CREATE INDEX IF NOT EXISTS alerts_dc_state_idx ON alerts (datacenter_id, state);

-- Append-only. Details are redacted by the writer before they get here.
CREATE TABLE IF NOT EXISTS audit_log (
    id             UUID PRIMARY KEY,
    at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    actor_kind     TEXT NOT NULL,
    actor_id       TEXT NOT NULL DEFAULT '',
    action         TEXT NOT NULL,
    target_kind    TEXT NOT NULL DEFAULT '',
    target_id      TEXT NOT NULL DEFAULT '',
    datacenter_id  UUID REFERENCES datacenters(id) ON DELETE SET NULL,
    cluster_id     UUID REFERENCES clusters(id) ON DELETE SET NULL,
    result         TEXT NOT NULL DEFAULT 'ok',
    detail         JSONB NOT NULL DEFAULT '{}',
    correlation_id TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS audit_log_actor_idx ON audit_log (actor_kind, actor_id);

CREATE INDEX IF NOT EXISTS audit_log_target_idx ON audit_log (target_kind, target_id);

CREATE INDEX IF NOT EXISTS audit_log_at_idx ON audit_log (at);
