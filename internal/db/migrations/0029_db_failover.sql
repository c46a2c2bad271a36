ALTER TABLE databases ADD COLUMN IF NOT EXISTS replica_of UUID REFERENCES databases(id);

CREATE INDEX IF NOT EXISTS databases_replica_of_idx ON databases (replica_of);
