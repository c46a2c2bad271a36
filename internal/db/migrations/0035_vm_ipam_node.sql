-- NULL on allocations made before links were tied to a host's routed aggregate.
ALTER TABLE vm_network_allocations ADD COLUMN node_id UUID REFERENCES nodes(id);

CREATE INDEX vm_network_allocations_node_idx ON vm_network_allocations (node_id);
