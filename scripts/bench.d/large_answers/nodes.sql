-- One GET /v1/nodes with the installation's gateway token (checked in the
-- server, no statement); keep in step with the code it mirrors:
-- handleListNodes (internal/api/fleet/agent.cpp): kListNodes.
SELECT id, hostname, ip, region, labels::text, capacity::text, status, vms_count, last_seen_at, created_at FROM nodes ORDER BY hostname;
