-- One /30 link per deployment's VM.
CREATE TABLE vm_network_allocations (
    deployment_id UUID PRIMARY KEY REFERENCES deployments(id) ON DELETE CASCADE,
    pool          CIDR NOT NULL,
    block_index   INT NOT NULL CHECK (block_index >= 0),
    link          CIDR NOT NULL UNIQUE,
    host_ip       INET NOT NULL UNIQUE,
    guest_ip      INET NOT NULL UNIQUE,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (pool, block_index)
);

CREATE INDEX vm_network_allocations_pool_idx ON vm_network_allocations (pool, block_index);
