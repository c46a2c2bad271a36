CREATE TABLE IF NOT EXISTS custom_domains (
    id         UUID PRIMARY KEY,
    tenant_id  UUID NOT NULL REFERENCES tenants(id),
    app_id     UUID NOT NULL REFERENCES apps(id),
    domain     TEXT NOT NULL UNIQUE,
    status     TEXT NOT NULL DEFAULT 'pending',
    error      TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS custom_domains_app_idx ON custom_domains (app_id);

CREATE INDEX IF NOT EXISTS custom_domains_tenant_idx ON custom_domains (tenant_id);
