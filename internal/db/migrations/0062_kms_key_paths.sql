-- A transit key in a pool belongs to one key row: two tenants whose slug
-- and key name join to the same path ("a-b" + "c", "a" + "b-c") must not
-- both hold it, also when they create at the same moment.
CREATE UNIQUE INDEX IF NOT EXISTS kms_keys_path_key ON kms_keys (path);
