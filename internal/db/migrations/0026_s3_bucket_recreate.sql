-- A deleted bucket must free its slug and physical name, so uniqueness only
-- holds among live rows.
ALTER TABLE s3_buckets DROP CONSTRAINT IF EXISTS s3_buckets_tenant_id_slug_key;

ALTER TABLE s3_buckets DROP CONSTRAINT IF EXISTS s3_buckets_name_key;

CREATE UNIQUE INDEX IF NOT EXISTS s3_buckets_active_tenant_slug_idx ON s3_buckets (tenant_id, slug)
    WHERE status <> 'deleted';

CREATE UNIQUE INDEX IF NOT EXISTS s3_buckets_active_name_idx ON s3_buckets (name)
    WHERE status <> 'deleted';
