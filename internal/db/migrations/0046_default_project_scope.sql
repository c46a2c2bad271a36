-- The default project's cluster is looked up by slug when the tenant is
-- inserted, instead of the seeded cluster's fixed id.
CREATE OR REPLACE FUNCTION quorvel_create_default_project() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO projects (id, tenant_id, slug, name, cluster_id) VALUES (quorvel_default_project_id(NEW.id), NEW.id, 'default', 'Default', (SELECT c.id FROM clusters c WHERE c.slug = 'default')) ON CONFLICT (tenant_id, slug) DO NOTHING; RETURN NEW; END $$;
