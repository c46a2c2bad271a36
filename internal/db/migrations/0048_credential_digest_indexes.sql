-- Every authenticated request finds its caller by a token digest. Without
-- these indexes each lookup scans its whole table.
CREATE INDEX IF NOT EXISTS tenants_api_key_hash_idx ON tenants (api_key_hash);

-- Every session lookup and logout filters on revoked_at IS NULL, so only live
-- sessions need to be in the index.
CREATE INDEX IF NOT EXISTS user_sessions_token_hash_idx ON user_sessions (token_hash)
    WHERE revoked_at IS NULL;

CREATE INDEX IF NOT EXISTS nodes_token_hash_idx ON nodes (token_hash);

-- Not partial: the operator chain reads revoked_at of the matching row to
-- tell a revoked token from an unknown one.
CREATE INDEX IF NOT EXISTS noc_service_tokens_token_hash_idx ON noc_service_tokens (token_hash);
