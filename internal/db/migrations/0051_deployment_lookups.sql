-- The lookups of tenant deployments and their logs. Without these, each
-- scans every deployment (or task) of every tenant.

-- A tenant's deployments of one application, newest first, and the newest
-- running VM of an application, use deployments_app_created_idx (0049).

-- The vm quota counts a tenant's active deployments.
CREATE INDEX IF NOT EXISTS deployments_tenant_active_idx ON deployments (tenant_id)
    WHERE status IN ('pending', 'scheduled', 'booting', 'running');

-- Whether an active deployment holds a volume.
CREATE INDEX IF NOT EXISTS deployments_volume_active_idx ON deployments (volume_id)
    WHERE volume_id IS NOT NULL AND status IN ('pending', 'scheduled', 'booting', 'running');

-- Whether a node ever had a task of a deployment, whatever the task's state
-- (idx_tasks_active covers only the live ones).
CREATE INDEX IF NOT EXISTS tasks_deployment_node_idx ON tasks (deployment_id, node_id);
