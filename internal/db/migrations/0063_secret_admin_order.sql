-- The operators' list of live secrets: degraded ones first, then the
-- newest, at most 200, read from the index's front.
CREATE INDEX IF NOT EXISTS secrets_admin_order_idx
    ON secrets ((status = 'degraded') DESC, created_at DESC, id)
    WHERE status <> 'deleted';
