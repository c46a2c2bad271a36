ALTER TABLE registry_pools ADD COLUMN IF NOT EXISTS volume_id UUID REFERENCES volumes(id);
