-- The operators' bucket list: live buckets needing attention first (degraded,
-- then provisioning), newest first within each group, read from the front of
-- this index instead of sorting every bucket.
CREATE INDEX IF NOT EXISTS s3_buckets_attention_idx ON s3_buckets
    ((CASE status WHEN 'degraded' THEN 0 WHEN 'provisioning' THEN 1 ELSE 2 END), created_at DESC)
    WHERE status <> 'deleted';
