# Operator views: GET /v1/noc/clusters/{id} of a 500-host cluster (median and
# p99 of one view, one client). The cluster holds 2,000 placed deployments
# of 200 applications, 15 minutes of VM samples a minute apart for each,
# 500 address allocations, 1,000 tasks (100 still pending) and 24 h of
# traffic samples; every block is one statement, whatever the host count.
# Sourced by scripts/bench.sh (its helpers, $dir, $pgbin, $pg_port and $noc
# are in scope); the rows it writes are removed afterwards.

cv_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
cv_svc_token="bench-view-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cv_svc_digest=$(printf '%s' "$cv_svc_token" | sha256sum | cut -d' ' -f1)
cv_tenant=$(cv_psql -c "SELECT gen_random_uuid()")
cv_dc=$(cv_psql -c "SELECT md5('bench-view-dc')::uuid")
cv_cluster=$(cv_psql -c "SELECT md5('bench-view-cluster')::uuid")

cv_psql >"$dir/noc-view-seed.txt" 2>&1 <<SQL || { cat "$dir/noc-view-seed.txt" >&2; exit 1; }
INSERT INTO noc_service_tokens (id, name, token_hash, role)
  VALUES (gen_random_uuid(), 'bench-views', '\\x$cv_svc_digest', 'observer');
INSERT INTO datacenters (id, slug, name) VALUES ('$cv_dc', 'bench-view-dc', 'Bench views');
INSERT INTO clusters (id, datacenter_id, slug) VALUES ('$cv_cluster', '$cv_dc', 'bench-view');
INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id)
  VALUES ('$cv_tenant', 'bench views', 'bench-views', '\\x00', '$cv_dc');
INSERT INTO nodes (id, hostname, ip, status, cluster_id, vms_count, last_seen_at, version_desired, version_observed)
  SELECT md5('bench-view-node-' || n)::uuid, 'bench-view-' || lpad(n::text, 3, '0'), '10.250.' || (n / 250) || '.' || (n % 250),
         'ready', '$cv_cluster', 4, now() - make_interval(secs => n % 90), 'v2', CASE WHEN n % 10 = 0 THEN 'v1' ELSE 'v2' END
  FROM generate_series(1, 500) n;
INSERT INTO apps (id, tenant_id, name, slug, image, cluster_id)
  SELECT md5('bench-view-app-' || a)::uuid, '$cv_tenant', 'view-' || a, 'view-' || a, 'nginx:1.27', '$cv_cluster'
  FROM generate_series(1, 200) a;
INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_id, vm_ip, cluster_id, updated_at)
  SELECT md5('bench-view-dep-' || d)::uuid, md5('bench-view-app-' || (d % 200 + 1))::uuid, '$cv_tenant', 'nginx:1.27',
         'running', md5('bench-view-node-' || (d % 500 + 1))::uuid, 'bench-view-vm-' || d,
         '10.251.' || (d / 250) || '.' || (d % 250), '$cv_cluster', now() - make_interval(secs => d)
  FROM generate_series(1, 2000) d;
INSERT INTO vm_network_allocations (deployment_id, pool, block_index, link, host_ip, guest_ip, node_id, cluster_id)
  SELECT md5('bench-view-dep-' || d)::uuid, '10.252.0.0/16', d, ('10.252.0.0'::inet + d * 4)::cidr,
         '10.252.0.0'::inet + d * 4 + 1, '10.252.0.0'::inet + d * 4 + 2,
         md5('bench-view-node-' || (d % 500 + 1))::uuid, '$cv_cluster'
  FROM generate_series(1, 500) d;
UPDATE vm_network_allocations SET link = set_masklen(link, 30) WHERE cluster_id = '$cv_cluster';
INSERT INTO vm_metrics (vm_id, ts, cpu_pct, mem_used_mib)
  SELECT 'bench-view-vm-' || d, date_trunc('minute', now()) - make_interval(mins => m), (d % 100)::float8, 256
  FROM generate_series(1, 2000) d, generate_series(0, 14) m;
INSERT INTO tasks (id, deployment_id, node_id, type, status, payload, cluster_id, created_at)
  SELECT gen_random_uuid(), md5('bench-view-dep-' || (t % 2000 + 1))::uuid, md5('bench-view-node-' || (t % 500 + 1))::uuid,
         'boot_vm', CASE WHEN t <= 100 THEN 'pending' ELSE 'succeeded' END, '{}', '$cv_cluster',
         now() - make_interval(mins => t)
  FROM generate_series(1, 1000) t;
INSERT INTO app_metrics (app_id, ts, requests, errors, lat_sum_ms, lat_count)
  SELECT md5('bench-view-app-' || a)::uuid, date_trunc('minute', now()) - make_interval(mins => m),
         (1440 - m) * 600, (1440 - m) * (a % 3), (1440 - m) * 6000, (1440 - m) * 600
  FROM generate_series(1, 200) a, generate_series(0, 1439) m;
ANALYZE nodes; ANALYZE deployments; ANALYZE vm_metrics; ANALYZE tasks; ANALYZE app_metrics; ANALYZE apps;
ANALYZE vm_network_allocations;
SQL

cv_url="http://127.0.0.1:$noc/v1/noc/clusters/$cv_cluster"
cv_shape=$(curl -fsS -H "Authorization: Bearer $cv_svc_token" "$cv_url" \
  | python3 -c 'import json,sys; c=json.load(sys.stdin); print(len(c["hosts"]), len(c["host_resources"]), len(c["deployments"]), len(c["routes_list"]), len(c["pending_tasks"]))')
threads=1 conns=1 run_wrk noc-cluster-view "$cv_url" -H "Authorization: Bearer $cv_svc_token"
cv_line=$(grep '^BENCH ' "$dir/wrk-noc-cluster-view.txt")
cv_p50=$(sed -E 's/.* p50_us=([^ ]+).*/\1/' <<<"$cv_line")
echo "GET /v1/noc/clusters/{id}: 500 hosts, 2,000 running deployments, 15 minutes of VM samples, 24 h of traffic"
echo "  (hosts, host_resources, deployments, routes_list, pending_tasks: $cv_shape)"
echo "  median $(ms "$cv_p50") ms, p99 $(ms "$W_p99") ms, $W_rps requests/s, non-2xx $W_non2xx (1 connection, ${secs}s)"

cv_psql <<SQL
DELETE FROM noc_service_tokens WHERE name = 'bench-views';
DELETE FROM app_metrics WHERE app_id IN (SELECT id FROM apps WHERE tenant_id = '$cv_tenant');
DELETE FROM vm_metrics WHERE vm_id LIKE 'bench-view-vm-%';
DELETE FROM tasks WHERE cluster_id = '$cv_cluster';
DELETE FROM vm_network_allocations WHERE cluster_id = '$cv_cluster';
DELETE FROM deployments WHERE tenant_id = '$cv_tenant';
DELETE FROM apps WHERE tenant_id = '$cv_tenant';
DELETE FROM nodes WHERE cluster_id = '$cv_cluster';
DELETE FROM tenants WHERE id = '$cv_tenant';
DELETE FROM datacenters WHERE id = '$cv_dc';
SQL
