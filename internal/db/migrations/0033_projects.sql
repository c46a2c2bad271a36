CREATE TABLE IF NOT EXISTS projects (
    id         UUID PRIMARY KEY,
    tenant_id  UUID NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    slug       TEXT NOT NULL CHECK (slug ~ '^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?$'),
    name       TEXT NOT NULL,
    limits     JSONB NOT NULL DEFAULT '{}',
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT projects_tenant_id_slug_key UNIQUE (tenant_id, slug),
    -- Target of the (project_id, tenant_id) references: a row can only name a
    -- project of its own tenant.
    UNIQUE (id, tenant_id)
);

-- The default project's id is derived from the tenant id alone, so it is the
-- same in every database: md5 of "<tenant uuid>:quorvel:default-project" read
-- as a UUID.
CREATE OR REPLACE FUNCTION quorvel_default_project_id(tid UUID) RETURNS UUID LANGUAGE sql IMMUTABLE AS $$ SELECT md5(tid::text || ':quorvel:default-project')::uuid $$;

INSERT INTO projects (id, tenant_id, slug, name)
SELECT quorvel_default_project_id(t.id), t.id, 'default', 'Default' FROM tenants t
ON CONFLICT (tenant_id, slug) DO NOTHING;

CREATE OR REPLACE FUNCTION quorvel_create_default_project() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO projects (id, tenant_id, slug, name) VALUES (quorvel_default_project_id(NEW.id), NEW.id, 'default', 'Default') ON CONFLICT (tenant_id, slug) DO NOTHING; RETURN NEW; END $$;

CREATE TRIGGER tenants_default_project AFTER INSERT ON tenants
    FOR EACH ROW EXECUTE FUNCTION quorvel_create_default_project();

ALTER TABLE apps ADD COLUMN project_id UUID;

UPDATE apps a SET project_id = (SELECT p.id FROM projects p WHERE p.tenant_id = a.tenant_id AND p.slug = 'default');

ALTER TABLE apps ALTER COLUMN project_id SET NOT NULL;

ALTER TABLE apps ADD CONSTRAINT apps_project_tenant_fk FOREIGN KEY (project_id, tenant_id) REFERENCES projects(id, tenant_id);

CREATE INDEX apps_project_idx ON apps (project_id);

CREATE OR REPLACE FUNCTION quorvel_default_app_project() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.project_id IS NULL THEN NEW.project_id := (SELECT p.id FROM projects p WHERE p.tenant_id = NEW.tenant_id AND p.slug = 'default'); END IF; RETURN NEW; END $$;

CREATE TRIGGER apps_default_project BEFORE INSERT ON apps
    FOR EACH ROW EXECUTE FUNCTION quorvel_default_app_project();

ALTER TABLE deployments ADD COLUMN project_id UUID;

UPDATE deployments d SET project_id = (SELECT a.project_id FROM apps a WHERE a.id = d.app_id);

ALTER TABLE deployments ALTER COLUMN project_id SET NOT NULL;

ALTER TABLE deployments ADD CONSTRAINT deployments_project_tenant_fk FOREIGN KEY (project_id, tenant_id) REFERENCES projects(id, tenant_id);

CREATE INDEX deployments_project_idx ON deployments (project_id);

-- A deployment always lives in its app's project, whatever the insert said.
CREATE OR REPLACE FUNCTION quorvel_deployment_project() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.project_id := (SELECT a.project_id FROM apps a WHERE a.id = NEW.app_id); RETURN NEW; END $$;

CREATE TRIGGER deployments_project BEFORE INSERT ON deployments
    FOR EACH ROW EXECUTE FUNCTION quorvel_deployment_project();

ALTER TABLE volumes ADD COLUMN project_id UUID;

UPDATE volumes v SET project_id = (SELECT a.project_id FROM apps a WHERE a.id = v.app_id);

ALTER TABLE volumes ALTER COLUMN project_id SET NOT NULL;

ALTER TABLE volumes ADD CONSTRAINT volumes_project_tenant_fk FOREIGN KEY (project_id, tenant_id) REFERENCES projects(id, tenant_id);

CREATE INDEX volumes_project_idx ON volumes (project_id);

-- A volume always lives in its app's project, whatever the insert said.
CREATE OR REPLACE FUNCTION quorvel_volume_project() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN NEW.project_id := (SELECT a.project_id FROM apps a WHERE a.id = NEW.app_id); RETURN NEW; END $$;

CREATE TRIGGER volumes_project BEFORE INSERT ON volumes
    FOR EACH ROW EXECUTE FUNCTION quorvel_volume_project();
