-- An installation that created its one real datacenter beside the seeded
-- "default" moves the platform tenant there. With zero or several candidates
-- the choice is not obvious, and nothing changes.
UPDATE tenants
   SET datacenter_id = (SELECT dc.id FROM datacenters dc
                         WHERE dc.slug <> 'default' AND dc.status = 'active'
                         ORDER BY dc.created_at, dc.id LIMIT 1)
 WHERE slug = 'platform'
   AND (datacenter_id IS NULL OR datacenter_id = '00000000-0000-0000-0000-000000000001')
   AND (SELECT count(*) FROM datacenters dc WHERE dc.slug <> 'default' AND dc.status = 'active') = 1;
