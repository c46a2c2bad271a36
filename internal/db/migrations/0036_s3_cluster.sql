ALTER TABLE s3_pools ADD COLUMN cluster_key UUID;

ALTER TABLE s3_pools ADD COLUMN garage_node_id TEXT;

CREATE INDEX s3_pool_cluster_idx ON s3_pools (cluster_key);
