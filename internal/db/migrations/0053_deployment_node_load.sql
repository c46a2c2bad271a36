-- The headroom check of compute resizes sums the placed deployments of one
-- node; without this it scans the live deployments of every node.
CREATE INDEX IF NOT EXISTS deployments_node_active_idx ON deployments (node_id)
    WHERE status IN ('scheduled', 'booting', 'running');
