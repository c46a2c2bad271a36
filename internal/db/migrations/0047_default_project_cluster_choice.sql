-- Cluster slugs are unique only within a datacenter, so several clusters may
-- be slugged "default". A single-value lookup would then fail every tenant
-- insert. Pick one deterministically instead: the seeded default cluster,
-- then one in the new tenant's own datacenter, then the oldest.
CREATE OR REPLACE FUNCTION quorvel_create_default_project() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO projects (id, tenant_id, slug, name, cluster_id) VALUES (quorvel_default_project_id(NEW.id), NEW.id, 'default', 'Default', (SELECT c.id FROM clusters c WHERE c.slug = 'default' ORDER BY c.id = '00000000-0000-0000-0000-000000000002' DESC, c.datacenter_id IS NOT DISTINCT FROM NEW.datacenter_id DESC, c.created_at, c.id LIMIT 1)) ON CONFLICT (tenant_id, slug) DO NOTHING; RETURN NEW; END $$;
