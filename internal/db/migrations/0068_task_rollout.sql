-- The rollout that issued a task, so cancelling or rolling back one rollout
-- fails its own pending tasks and no other's. A deleted rollout leaves its
-- tasks as history.
ALTER TABLE tasks ADD COLUMN IF NOT EXISTS rollout_id UUID REFERENCES rollouts(id) ON DELETE SET NULL;

CREATE INDEX IF NOT EXISTS tasks_rollout_idx ON tasks (rollout_id) WHERE rollout_id IS NOT NULL;
