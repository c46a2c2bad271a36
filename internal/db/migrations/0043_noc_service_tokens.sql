-- Machine credentials for the operator API; only their digest is stored and
-- revoked rows stay as history.
CREATE TABLE IF NOT EXISTS noc_service_tokens (
    id         UUID PRIMARY KEY,
    name       TEXT NOT NULL UNIQUE,
    token_hash BYTEA NOT NULL,
    role       TEXT NOT NULL DEFAULT 'observer' CHECK (role IN ('observer', 'infra', 'releases', 'admin')),
    created_by UUID REFERENCES operators(id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    revoked_at TIMESTAMPTZ
);

-- The bearer token for a remote control plane, stored only wrapped by the
-- credential envelope; empty means none.
CREATE TABLE IF NOT EXISTS control_plane_credentials (
    control_plane_id UUID PRIMARY KEY REFERENCES control_planes(id) ON DELETE CASCADE,
    token_ciphertext TEXT NOT NULL DEFAULT '',
    updated_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_by       UUID REFERENCES operators(id)
);
