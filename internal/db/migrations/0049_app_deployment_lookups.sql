-- An application's newest deployment (the status its listing shows) and
-- the deployments that use a volume (checked before the volume is deleted)
-- are looked up per row; neither had an index outside the live statuses.
CREATE INDEX IF NOT EXISTS deployments_app_created_idx ON deployments (app_id, created_at DESC);

CREATE INDEX IF NOT EXISTS deployments_volume_idx ON deployments (volume_id) WHERE volume_id IS NOT NULL;
