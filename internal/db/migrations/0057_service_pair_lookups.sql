-- A replica's promotion asks whether a seed of its volume is still live;
-- the seed tasks name their volume only in the payload.
CREATE INDEX IF NOT EXISTS tasks_live_seed_volume_idx ON tasks ((payload->>'volume_id'))
    WHERE type IN ('seed_replica', 'seed_cache') AND status IN ('pending', 'claimed', 'running');
