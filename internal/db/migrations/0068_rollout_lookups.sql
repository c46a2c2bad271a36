-- The rollout that issued a task, so cancelling or rolling back one rollout
-- fails its own pending tasks and no other's. A deleted rollout leaves its
-- tasks as history.
ALTER TABLE tasks ADD COLUMN IF NOT EXISTS rollout_id UUID REFERENCES rollouts(id) ON DELETE SET NULL;

CREATE INDEX IF NOT EXISTS tasks_rollout_idx ON tasks (rollout_id) WHERE rollout_id IS NOT NULL;

-- The release and rollout lists read the newest rows first.
CREATE INDEX IF NOT EXISTS releases_created_idx ON releases (created_at DESC);
CREATE INDEX IF NOT EXISTS rollouts_created_idx ON rollouts (created_at DESC);
