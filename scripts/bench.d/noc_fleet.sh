# The fleet view (GET /v1/noc/fleet on the operator listener, one client):
# 20 local datacenters of one cluster each, 2,000 nodes, 20,000 deployments
# of 500 applications and one day of their samples, one a minute. Every
# datacenter is computed from the local tables (six statements each), so
# this is the view's own cost without remote control planes.
# Sourced by scripts/bench.sh (its helpers, $dir, $pgbin, $pg_port and $noc
# are in scope); the rows it writes are removed afterwards.

nf_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
nf_svc_token="bench-fleet-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
nf_svc_digest=$(printf '%s' "$nf_svc_token" | sha256sum | cut -d' ' -f1)
nf_tenant=$(nf_psql -c "SELECT gen_random_uuid()")

nf_psql >"$dir/noc-fleet-seed.txt" 2>&1 <<SQL || { cat "$dir/noc-fleet-seed.txt" >&2; exit 1; }
INSERT INTO noc_service_tokens (id, name, token_hash, role)
  VALUES (gen_random_uuid(), 'bench-fleet', '\\x$nf_svc_digest', 'observer');
INSERT INTO datacenters (id, slug, name) SELECT md5('fleet-dc-' || d)::uuid, 'fleet-dc-' || d, 'Fleet ' || d
  FROM generate_series(1, 20) d;
INSERT INTO clusters (id, datacenter_id, slug) SELECT md5('fleet-cl-' || d)::uuid, md5('fleet-dc-' || d)::uuid, 'main'
  FROM generate_series(1, 20) d;
INSERT INTO nodes (id, hostname, status, cluster_id, vms_count, last_seen_at)
  SELECT gen_random_uuid(), 'fleet-node-' || n, CASE WHEN n % 10 = 0 THEN 'draining' ELSE 'ready' END,
         md5('fleet-cl-' || (n % 20 + 1))::uuid, n % 8, now() - make_interval(secs => n % 90)
  FROM generate_series(1, 2000) n;
INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ('$nf_tenant', 'bench fleet', 'bench-fleet', '\\x00');
INSERT INTO apps (id, tenant_id, name, slug, image, cluster_id)
  SELECT md5('fleet-app-' || a)::uuid, '$nf_tenant', 'fleet-' || a, 'fleet-' || a, 'nginx:1.27',
         md5('fleet-cl-' || (a % 20 + 1))::uuid
  FROM generate_series(1, 500) a;
INSERT INTO deployments (id, app_id, tenant_id, image, status)
  SELECT gen_random_uuid(), md5('fleet-app-' || (k % 500 + 1))::uuid, '$nf_tenant', 'nginx:1.27',
         CASE WHEN k % 4 = 0 THEN 'stopped' ELSE 'running' END
  FROM generate_series(1, 20000) k;
INSERT INTO app_metrics (app_id, ts, requests, errors, lat_sum_ms, lat_count)
  SELECT md5('fleet-app-' || a)::uuid, date_trunc('minute', now()) - make_interval(mins => m),
         (1440 - m) * (a % 50 + 1) * 60, (1440 - m) * (a % 3), (1440 - m) * 900, (1440 - m) * 30
  FROM generate_series(1, 500) a, generate_series(0, 1439) m;
INSERT INTO alerts (id, datacenter_id, fingerprint, severity, first_seen_at, resolved_at, state)
  SELECT gen_random_uuid(), md5('fleet-dc-' || (f % 20 + 1))::uuid, 'fleet-' || f,
         CASE WHEN f % 5 = 0 THEN 'critical' ELSE 'warning' END, now() - make_interval(hours => f),
         CASE WHEN f % 2 = 0 THEN now() - make_interval(hours => f) + interval '20 minutes' END,
         CASE WHEN f % 2 = 0 THEN 'resolved' ELSE 'active' END
  FROM generate_series(1, 200) f;
ANALYZE app_metrics; ANALYZE apps; ANALYZE nodes; ANALYZE deployments; ANALYZE alerts;
SQL

nf_noc="http://127.0.0.1:$noc"
nf_cards=$(curl -fsS -H "Authorization: Bearer $nf_svc_token" "$nf_noc/v1/noc/fleet" \
  | python3 -c 'import json,sys; a=json.load(sys.stdin); print(len(a["datacenters"]), sum(c.get("nodes_total", 0) for c in a["datacenters"]), sum(c.get("deployments_running", 0) for c in a["datacenters"]), a["health"])')
threads=1 conns=1 run_wrk noc-fleet "$nf_noc/v1/noc/fleet" -H "Authorization: Bearer $nf_svc_token"
nf_line=$(grep '^BENCH ' "$dir/wrk-noc-fleet.txt")
nf_p50=$(sed -E 's/.* p50_us=([^ ]+).*/\1/' <<<"$nf_line")
echo "GET /v1/noc/fleet: 20 local datacenters, 2,000 nodes, 20,000 deployments, 500 applications with a day of samples"
echo "  (cards, nodes, running deployments, health: $nf_cards)"
echo "  median $(ms "$nf_p50") ms, p99 $(ms "$W_p99") ms, $W_rps requests/s, non-2xx $W_non2xx (1 connection, ${secs}s)"

nf_psql <<SQL
DELETE FROM noc_service_tokens WHERE name = 'bench-fleet';
DELETE FROM deployments WHERE tenant_id = '$nf_tenant';
DELETE FROM apps WHERE tenant_id = '$nf_tenant';
DELETE FROM projects WHERE tenant_id = '$nf_tenant';
DELETE FROM tenants WHERE id = '$nf_tenant';
DELETE FROM nodes WHERE hostname LIKE 'fleet-node-%';
DELETE FROM datacenters WHERE slug LIKE 'fleet-dc-%';
SQL
