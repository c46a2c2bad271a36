-- A datacenter is an operating partner's site; physical region belongs to
-- clusters and hosts.
CREATE TABLE IF NOT EXISTS datacenters (
    id                UUID PRIMARY KEY,
    slug              TEXT NOT NULL UNIQUE CHECK (slug ~ '^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?$'),
    name              TEXT NOT NULL,
    status            TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'suspended', 'decommissioned')),
    control_plane_ref TEXT NOT NULL DEFAULT '',
    metadata          JSONB NOT NULL DEFAULT '{}',
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS whitelabels (
    datacenter_id UUID PRIMARY KEY REFERENCES datacenters(id) ON DELETE CASCADE,
    brand_name    TEXT NOT NULL DEFAULT '',
    domain        TEXT NOT NULL DEFAULT '',
    verified      BOOLEAN NOT NULL DEFAULT false,
    theme         JSONB NOT NULL DEFAULT '{}',
    support       JSONB NOT NULL DEFAULT '{}',
    updated_at    TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS control_planes (
    id               UUID PRIMARY KEY,
    datacenter_id    UUID NOT NULL UNIQUE REFERENCES datacenters(id) ON DELETE CASCADE,
    endpoints        JSONB NOT NULL DEFAULT '[]',
    version_desired  TEXT NOT NULL DEFAULT '',
    version_observed TEXT NOT NULL DEFAULT '',
    status           TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('healthy', 'degraded', 'unreachable', 'unknown', 'maintenance')),
    credential_ref   TEXT NOT NULL DEFAULT '',
    protocol_min     INT NOT NULL DEFAULT 1,
    protocol_max     INT NOT NULL DEFAULT 1,
    last_seen_at     TIMESTAMPTZ,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- A slug is unique only within its datacenter.
CREATE TABLE IF NOT EXISTS clusters (
    id                UUID PRIMARY KEY,
    datacenter_id     UUID NOT NULL REFERENCES datacenters(id) ON DELETE CASCADE,
    slug              TEXT NOT NULL CHECK (slug ~ '^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?$'),
    name              TEXT NOT NULL DEFAULT '',
    region            TEXT NOT NULL DEFAULT '',
    failure_domain    TEXT NOT NULL DEFAULT '',
    status            TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'draining', 'maintenance', 'decommissioned')),
    policies          JSONB NOT NULL DEFAULT '{}',
    supported_version TEXT NOT NULL DEFAULT '',
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (datacenter_id, slug),
    UNIQUE (id, datacenter_id)
);

INSERT INTO datacenters (id, slug, name, status)
VALUES ('00000000-0000-0000-0000-000000000001', 'default', 'Default', 'active')
ON CONFLICT (slug) DO NOTHING;

INSERT INTO clusters (id, datacenter_id, slug, name, status)
SELECT '00000000-0000-0000-0000-000000000002', dc.id, 'default', 'Default', 'active' FROM datacenters dc WHERE dc.slug = 'default'
ON CONFLICT (datacenter_id, slug) DO NOTHING;

INSERT INTO whitelabels (datacenter_id, brand_name)
SELECT dc.id, 'Quorvel' FROM datacenters dc WHERE dc.slug = 'default'
ON CONFLICT (datacenter_id) DO NOTHING;

INSERT INTO control_planes (id, datacenter_id, status)
SELECT '00000000-0000-0000-0000-000000000003', dc.id, 'unknown' FROM datacenters dc WHERE dc.slug = 'default'
ON CONFLICT (datacenter_id) DO NOTHING;

ALTER TABLE nodes ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

ALTER TABLE nodes ADD COLUMN IF NOT EXISTS role TEXT NOT NULL DEFAULT 'worker';

-- true = cordoned: no new placements on the host.
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS maintenance BOOLEAN NOT NULL DEFAULT false;

ALTER TABLE nodes ADD COLUMN IF NOT EXISTS version_desired TEXT NOT NULL DEFAULT '';

ALTER TABLE nodes ADD COLUMN IF NOT EXISTS version_observed TEXT NOT NULL DEFAULT '';

CREATE INDEX IF NOT EXISTS nodes_cluster_idx ON nodes (cluster_id);

-- Everything that existed before scopes ran in the one datacenter and
-- cluster seeded above.
UPDATE nodes SET cluster_id = '00000000-0000-0000-0000-000000000002' WHERE cluster_id IS NULL;

ALTER TABLE tenants ADD COLUMN IF NOT EXISTS datacenter_id UUID REFERENCES datacenters(id);

CREATE INDEX IF NOT EXISTS tenants_datacenter_idx ON tenants (datacenter_id);

UPDATE tenants SET datacenter_id = '00000000-0000-0000-0000-000000000001' WHERE datacenter_id IS NULL;

ALTER TABLE projects ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS projects_cluster_idx ON projects (cluster_id);

UPDATE projects SET cluster_id = '00000000-0000-0000-0000-000000000002' WHERE cluster_id IS NULL;

ALTER TABLE apps ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS apps_cluster_idx ON apps (cluster_id);

UPDATE apps a SET cluster_id = p.cluster_id FROM projects p WHERE p.id = a.project_id AND a.cluster_id IS NULL;

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS deployments_cluster_idx ON deployments (cluster_id);

UPDATE deployments d SET cluster_id = a.cluster_id FROM apps a WHERE a.id = d.app_id AND d.cluster_id IS NULL;

ALTER TABLE volumes ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS volumes_cluster_idx ON volumes (cluster_id);

UPDATE volumes v SET cluster_id = a.cluster_id FROM apps a WHERE a.id = v.app_id AND v.cluster_id IS NULL;

ALTER TABLE databases ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS databases_cluster_idx ON databases (cluster_id);

UPDATE databases SET cluster_id = '00000000-0000-0000-0000-000000000002' WHERE cluster_id IS NULL;

ALTER TABLE caches ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS caches_cluster_idx ON caches (cluster_id);

UPDATE caches SET cluster_id = '00000000-0000-0000-0000-000000000002' WHERE cluster_id IS NULL;

ALTER TABLE tasks ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS tasks_cluster_idx ON tasks (cluster_id);

UPDATE tasks t SET cluster_id = n.cluster_id FROM nodes n WHERE n.id = t.node_id AND t.cluster_id IS NULL;
