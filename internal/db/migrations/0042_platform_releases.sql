CREATE TABLE IF NOT EXISTS platform_releases (
    id                 UUID PRIMARY KEY,
    platform_version   TEXT NOT NULL UNIQUE CHECK (platform_version ~ '^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'),
    git_commit         TEXT NOT NULL DEFAULT '',
    source_fingerprint TEXT NOT NULL DEFAULT '',
    manifest           JSONB NOT NULL DEFAULT '{}',
    signature          TEXT NOT NULL DEFAULT '',
    signing_key_id     TEXT NOT NULL DEFAULT '',
    signed             BOOLEAN NOT NULL DEFAULT false,
    channel            TEXT NOT NULL DEFAULT 'candidate' CHECK (channel IN ('candidate', 'beta', 'stable', 'hotfix')),
    created_by         UUID REFERENCES operators(id),
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS platform_releases_channel_idx ON platform_releases (channel, created_at DESC);

-- A component release linked to a platform release cannot be deleted.
CREATE TABLE IF NOT EXISTS platform_release_components (
    platform_release_id UUID NOT NULL REFERENCES platform_releases(id) ON DELETE CASCADE,
    release_id          UUID NOT NULL REFERENCES releases(id) ON DELETE RESTRICT,
    PRIMARY KEY (platform_release_id, release_id)
);

CREATE TABLE IF NOT EXISTS datacenter_release_policy (
    datacenter_id            UUID PRIMARY KEY REFERENCES datacenters(id) ON DELETE CASCADE,
    channel                  TEXT NOT NULL DEFAULT 'stable' CHECK (channel IN ('candidate', 'beta', 'stable', 'hotfix')),
    desired_platform_version TEXT NOT NULL DEFAULT '',
    pinned                   BOOLEAN NOT NULL DEFAULT false,
    updated_at               TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_by               UUID REFERENCES operators(id)
);
