-- A silence hides matching alerts from attention lists; it never resolves them.
CREATE TABLE IF NOT EXISTS alert_silences (
    id            UUID PRIMARY KEY,
    datacenter_id UUID REFERENCES datacenters(id) ON DELETE CASCADE,
    cluster_id    UUID REFERENCES clusters(id) ON DELETE CASCADE,
    fingerprint   TEXT NOT NULL DEFAULT '',
    reason        TEXT NOT NULL DEFAULT '',
    created_by    UUID REFERENCES operators(id),
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at    TIMESTAMPTZ NOT NULL,
    CHECK (expires_at > created_at),
    CHECK (datacenter_id IS NOT NULL OR cluster_id IS NOT NULL OR fingerprint <> '')
);

CREATE INDEX IF NOT EXISTS alert_silences_expiry_idx ON alert_silences (expires_at);

-- Restore drills: a successful backup does not prove that a restore works.
CREATE TABLE IF NOT EXISTS restore_validations (
    id          UUID PRIMARY KEY,
    kind        TEXT NOT NULL CHECK (kind IN ('database', 'cache', 'secrets', 'control-plane')),
    resource_id TEXT NOT NULL DEFAULT '',
    success     BOOLEAN NOT NULL,
    duration_s  INT NOT NULL DEFAULT 0,
    note        TEXT NOT NULL DEFAULT '',
    created_by  UUID REFERENCES operators(id),
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS restore_validations_resource_idx ON restore_validations (kind, resource_id);

CREATE TABLE IF NOT EXISTS slos (
    id            UUID PRIMARY KEY,
    datacenter_id UUID NOT NULL REFERENCES datacenters(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    target        NUMERIC NOT NULL DEFAULT 0.999 CHECK (target > 0 AND target < 1),
    window_days   INT NOT NULL DEFAULT 30 CHECK (window_days IN (7, 30, 90)),
    created_by    UUID REFERENCES operators(id),
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (datacenter_id, name)
);
