-- Storage-pool VMs only: 1 when the pool's admin health check passes, else 0.
ALTER TABLE vm_metrics ADD COLUMN IF NOT EXISTS s3_healthy INT;
