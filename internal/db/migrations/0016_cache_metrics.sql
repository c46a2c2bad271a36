-- Cache VMs only; NULL for every other kind of VM.
ALTER TABLE vm_metrics ADD COLUMN IF NOT EXISTS cache_used_memory_mib INT;

ALTER TABLE vm_metrics ADD COLUMN IF NOT EXISTS cache_maxmemory_mib INT;

ALTER TABLE vm_metrics ADD COLUMN IF NOT EXISTS cache_evictions BIGINT;

ALTER TABLE vm_metrics ADD COLUMN IF NOT EXISTS cache_hit_ratio REAL;
