ALTER TABLE deployments ADD COLUMN IF NOT EXISTS replacement_of UUID REFERENCES deployments(id);
