-- A host's detail lists its active tasks oldest first; the pending-task
-- index covers only pending ones.
CREATE INDEX IF NOT EXISTS tasks_node_active_idx ON tasks (node_id, created_at)
    WHERE status IN ('pending', 'claimed', 'running');

-- A drain counts the volumes pinned to the host.
CREATE INDEX IF NOT EXISTS volumes_node_ready_idx ON volumes (node_id) WHERE status = 'ready';

-- The incident list is the newest first, capped.
CREATE INDEX IF NOT EXISTS incidents_started_idx ON incidents (started_at DESC);
