-- Rows written before this file keep plain credentials, which stay valid.
ALTER TABLE databases ADD COLUMN kek_id TEXT, ADD COLUMN enc_ts TIMESTAMPTZ;

ALTER TABLE caches ADD COLUMN kek_id TEXT, ADD COLUMN enc_ts TIMESTAMPTZ;
