ALTER TABLE caches ADD COLUMN IF NOT EXISTS tier TEXT NOT NULL DEFAULT 'standalone';

ALTER TABLE caches ADD COLUMN IF NOT EXISTS replica_of UUID REFERENCES caches(id);

ALTER TABLE caches ADD COLUMN IF NOT EXISTS cluster_key TEXT;

ALTER TABLE caches ADD COLUMN IF NOT EXISTS cluster_created BOOLEAN NOT NULL DEFAULT false;

CREATE INDEX IF NOT EXISTS caches_replica_of_idx ON caches (replica_of);

CREATE INDEX IF NOT EXISTS caches_cluster_key_idx ON caches (cluster_key);
