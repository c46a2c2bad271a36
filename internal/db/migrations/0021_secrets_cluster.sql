ALTER TABLE secrets_pools ADD COLUMN cluster_joined BOOLEAN NOT NULL DEFAULT false;
