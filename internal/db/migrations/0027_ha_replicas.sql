ALTER TABLE apps ADD COLUMN IF NOT EXISTS replicas INT NOT NULL DEFAULT 1 CHECK (replicas BETWEEN 1 AND 32);

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS replica_index INT NOT NULL DEFAULT 1;

ALTER TABLE deployments ADD COLUMN IF NOT EXISTS revision_id UUID;

-- Each deployment made before revisions existed is a revision of its own.
UPDATE deployments SET revision_id = id WHERE revision_id IS NULL;

CREATE INDEX IF NOT EXISTS deployments_revision_idx ON deployments (app_id, revision_id)
    WHERE status IN ('pending', 'scheduled', 'booting', 'running');
