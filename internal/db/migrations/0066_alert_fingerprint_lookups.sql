-- Acknowledging or resolving an alert changes its rows in every datacenter,
-- found by fingerprint alone; the unique key leads with the datacenter.
CREATE INDEX IF NOT EXISTS alerts_fingerprint_idx ON alerts (fingerprint);
