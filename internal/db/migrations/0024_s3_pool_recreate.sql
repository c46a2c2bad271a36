-- A bucket outlives its pool server: when the storage host dies the pool is
-- recreated elsewhere and its buckets are pointed at it again.
ALTER TABLE s3_buckets ALTER COLUMN pool_id DROP NOT NULL;
