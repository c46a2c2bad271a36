-- A replacement is looked up by the deployment it replaces each time one is
-- asked for; most deployments replace nothing.
CREATE INDEX IF NOT EXISTS deployments_replacement_of_idx ON deployments (replacement_of)
    WHERE replacement_of IS NOT NULL;

-- Boot reports move the service rows that run in a deployment, and those of
-- the deployment's application; a failed cache seed marks the caches of its
-- volume.
CREATE INDEX IF NOT EXISTS databases_deployment_idx ON databases (deployment_id);
CREATE INDEX IF NOT EXISTS databases_app_idx ON databases (app_id);
CREATE INDEX IF NOT EXISTS caches_deployment_idx ON caches (deployment_id);
CREATE INDEX IF NOT EXISTS caches_app_idx ON caches (app_id);
CREATE INDEX IF NOT EXISTS caches_volume_idx ON caches (volume_id);
CREATE INDEX IF NOT EXISTS secrets_pools_deployment_idx ON secrets_pools (deployment_id);
CREATE INDEX IF NOT EXISTS secrets_pools_app_idx ON secrets_pools (app_id);
CREATE INDEX IF NOT EXISTS s3_pools_deployment_idx ON s3_pools (deployment_id);
CREATE INDEX IF NOT EXISTS s3_pools_app_idx ON s3_pools (app_id);
CREATE INDEX IF NOT EXISTS registry_pools_deployment_idx ON registry_pools (deployment_id);
CREATE INDEX IF NOT EXISTS registry_pools_app_idx ON registry_pools (app_id);
