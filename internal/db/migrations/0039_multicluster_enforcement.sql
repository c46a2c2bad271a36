ALTER TABLE vm_network_allocations ADD COLUMN IF NOT EXISTS cluster_id UUID REFERENCES clusters(id);

CREATE INDEX IF NOT EXISTS vm_network_allocations_cluster_idx ON vm_network_allocations (cluster_id);

UPDATE vm_network_allocations v SET cluster_id = d.cluster_id FROM deployments d WHERE d.id = v.deployment_id AND v.cluster_id IS NULL;

UPDATE vm_network_allocations SET cluster_id = '00000000-0000-0000-0000-000000000002' WHERE cluster_id IS NULL;

-- Private link ranges may repeat across clusters, so uniqueness moves from
-- global to per cluster. The per-cluster keys are dropped as well so that a
-- second run recreates them instead of failing.
ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_link_key;

ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_host_ip_key;

ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_guest_ip_key;

ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_pool_block_index_key;

ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_cluster_link_key;

ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_cluster_host_key;

ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_cluster_guest_key;

ALTER TABLE vm_network_allocations DROP CONSTRAINT IF EXISTS vm_network_allocations_cluster_pool_block_key;

ALTER TABLE vm_network_allocations ADD CONSTRAINT vm_network_allocations_cluster_link_key UNIQUE (cluster_id, link);

ALTER TABLE vm_network_allocations ADD CONSTRAINT vm_network_allocations_cluster_host_key UNIQUE (cluster_id, host_ip);

ALTER TABLE vm_network_allocations ADD CONSTRAINT vm_network_allocations_cluster_guest_key UNIQUE (cluster_id, guest_ip);

ALTER TABLE vm_network_allocations ADD CONSTRAINT vm_network_allocations_cluster_pool_block_key UNIQUE (cluster_id, pool, block_index);

-- Inserts into apps, deployments, volumes and tasks may leave cluster_id out.
-- Row triggers of one timing fire in name order, so *_cluster runs before
-- *_project: an app without a project therefore falls back to the tenant's
-- default project here directly.
CREATE OR REPLACE FUNCTION quorvel_app_cluster() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.cluster_id IS NULL THEN IF NEW.project_id IS NOT NULL THEN NEW.cluster_id := (SELECT p.cluster_id FROM projects p WHERE p.id = NEW.project_id); ELSE NEW.cluster_id := (SELECT p.cluster_id FROM projects p WHERE p.tenant_id = NEW.tenant_id AND p.slug = 'default'); END IF; END IF; RETURN NEW; END $$;

DROP TRIGGER IF EXISTS apps_cluster ON apps;

CREATE TRIGGER apps_cluster BEFORE INSERT ON apps
    FOR EACH ROW EXECUTE FUNCTION quorvel_app_cluster();

CREATE OR REPLACE FUNCTION quorvel_deployment_cluster() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.cluster_id IS NULL THEN NEW.cluster_id := (SELECT a.cluster_id FROM apps a WHERE a.id = NEW.app_id); END IF; RETURN NEW; END $$;

DROP TRIGGER IF EXISTS deployments_cluster ON deployments;

CREATE TRIGGER deployments_cluster BEFORE INSERT ON deployments
    FOR EACH ROW EXECUTE FUNCTION quorvel_deployment_cluster();

CREATE OR REPLACE FUNCTION quorvel_volume_cluster() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.cluster_id IS NULL THEN NEW.cluster_id := (SELECT a.cluster_id FROM apps a WHERE a.id = NEW.app_id); END IF; RETURN NEW; END $$;

DROP TRIGGER IF EXISTS volumes_cluster ON volumes;

CREATE TRIGGER volumes_cluster BEFORE INSERT ON volumes
    FOR EACH ROW EXECUTE FUNCTION quorvel_volume_cluster();

CREATE OR REPLACE FUNCTION quorvel_create_default_project() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO projects (id, tenant_id, slug, name, cluster_id) VALUES (quorvel_default_project_id(NEW.id), NEW.id, 'default', 'Default', '00000000-0000-0000-0000-000000000002') ON CONFLICT (tenant_id, slug) DO NOTHING; RETURN NEW; END $$;

UPDATE projects SET cluster_id = '00000000-0000-0000-0000-000000000002' WHERE slug = 'default' AND cluster_id IS NULL;

-- A task about a deployment runs where the deployment runs; only tasks without
-- one (volumes, caches, components, pools) take their node's cluster.
CREATE OR REPLACE FUNCTION quorvel_task_cluster() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.cluster_id IS NULL THEN IF NEW.deployment_id IS NOT NULL THEN NEW.cluster_id := (SELECT d.cluster_id FROM deployments d WHERE d.id = NEW.deployment_id); ELSE NEW.cluster_id := (SELECT n.cluster_id FROM nodes n WHERE n.id = NEW.node_id); END IF; END IF; RETURN NEW; END $$;

DROP TRIGGER IF EXISTS tasks_cluster ON tasks;

CREATE TRIGGER tasks_cluster BEFORE INSERT ON tasks
    FOR EACH ROW EXECUTE FUNCTION quorvel_task_cluster();

-- One-time enrollment tokens; only their digest is stored.
CREATE TABLE IF NOT EXISTS cluster_install_tokens (
    id         UUID PRIMARY KEY,
    cluster_id UUID NOT NULL REFERENCES clusters(id) ON DELETE CASCADE,
    role       TEXT NOT NULL DEFAULT 'worker' CHECK (role IN ('edge', 'worker')),
    token_hash BYTEA NOT NULL UNIQUE,
    expires_at TIMESTAMPTZ NOT NULL,
    used_at    TIMESTAMPTZ,
    created_by UUID REFERENCES operators(id),
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS cluster_install_tokens_cluster_idx ON cluster_install_tokens (cluster_id);

-- Per-cluster gateway credentials; only their digest is stored. A name is
-- never reused within a cluster, revoked or not.
CREATE TABLE IF NOT EXISTS gateway_credentials (
    id         UUID PRIMARY KEY,
    cluster_id UUID NOT NULL REFERENCES clusters(id) ON DELETE CASCADE,
    name       TEXT NOT NULL,
    token_hash BYTEA NOT NULL UNIQUE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    revoked_at TIMESTAMPTZ,
    UNIQUE (cluster_id, name)
);

CREATE INDEX IF NOT EXISTS gateway_credentials_cluster_idx ON gateway_credentials (cluster_id);
