-- A revoked token's name may be minted again.
ALTER TABLE noc_service_tokens DROP CONSTRAINT IF EXISTS noc_service_tokens_name_key;

CREATE UNIQUE INDEX IF NOT EXISTS noc_service_tokens_name_active ON noc_service_tokens (name)
    WHERE revoked_at IS NULL;
