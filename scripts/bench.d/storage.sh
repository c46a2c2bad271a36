# Object storage: GET /admin/buckets (the operators' list, the 200 buckets
# needing attention first) and GET /v1/gateway/s3 (the gateway's feed) with
# 10,000 buckets of 500 tenants on one running pool, 16 connections each.
# Sourced by scripts/bench.sh (its helpers, $dir, $pgbin, $pg_port,
# $server_pid, $public and $internal are in scope); the rows it writes are
# removed afterwards.

s3_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
s3_tenants=500 s3_per_tenant=20
s3_platform=00000000-0000-0000-0000-000000000001
s3_node=b0000000-0000-0000-0000-00000000a301
s3_app=b0000000-0000-0000-0000-00000000a302
s3_deployment=b0000000-0000-0000-0000-00000000a303
s3_pool=b0000000-0000-0000-0000-00000000a304
# The admin views take the server's own gateway token, which bench.sh makes
# up at start: read back from the server's environment.
s3_gateway=$(tr '\0' '\n' <"/proc/$server_pid/environ" | sed -n 's/^GATEWAY_TOKEN=//p')

s3_psql >"$dir/storage-seed.txt" 2>&1 <<SQL || { cat "$dir/storage-seed.txt" >&2; exit 1; }
INSERT INTO nodes (id, hostname, ip, status, token_hash, last_seen_at)
VALUES ('$s3_node', 'bench-s3-node', '127.0.0.1', 'ready', sha256(convert_to('bench-s3-node', 'UTF8')), now());
INSERT INTO apps (id, tenant_id, name, slug, image) VALUES ('$s3_app', '$s3_platform', 'bench-s3', 'bench-s3', 'garage:2');
INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_ip)
VALUES ('$s3_deployment', '$s3_app', '$s3_platform', 'garage:2', 'running', '$s3_node', '10.253.0.1');
INSERT INTO s3_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, deployment_id, port, admin_token,
                      vm_ip)
VALUES ('$s3_pool', '$s3_app', '$s3_platform', 'bench-s3', '2.3', 'garage:2', 10240, 'running', '$s3_deployment',
        64999, 'bench-admin-token', '10.253.0.1');
-- Stored plain, as without an envelope: the bench's master key is its own.
INSERT INTO s3_keys (id, tenant_id, name, access_key, secret_key, kek_id, status)
VALUES (gen_random_uuid(), '$s3_platform', 'platform-backup', 'GKbenchplatform', 'bench-platform-secret', '', 'active');
INSERT INTO s3_buckets (id, tenant_id, pool_id, slug, name, status)
SELECT gen_random_uuid(), '$s3_platform', '$s3_pool', 'bench-backups-' || n, 'bench-backups-' || n, 'ready'
FROM generate_series(1, 3) n;
INSERT INTO tenants (id, name, slug, api_key_hash)
SELECT gen_random_uuid(), 'bench-s3-' || n, 'bench-s3-' || n, sha256(convert_to('bench-s3-' || n, 'UTF8'))
FROM generate_series(1, $s3_tenants) n;
-- One bucket in fifty degraded, one in twenty provisioning, the rest ready,
-- created over the last month.
INSERT INTO s3_buckets (id, tenant_id, pool_id, slug, name, status, quota_bytes, usage_bytes, usage_objects, created_at)
SELECT gen_random_uuid(), t.id, '$s3_pool', 'b' || g.k, t.slug || '-b' || g.k,
       CASE WHEN (t.n * $s3_per_tenant + g.k) % 50 = 0 THEN 'degraded'
            WHEN (t.n * $s3_per_tenant + g.k) % 20 = 0 THEN 'provisioning' ELSE 'ready' END,
       CASE WHEN g.k % 2 = 0 THEN 1073741824 END, g.k * 1000, g.k,
       now() - make_interval(secs => (t.n * $s3_per_tenant + g.k) * 250)
FROM (SELECT id, slug, row_number() OVER (ORDER BY slug) AS n FROM tenants WHERE slug LIKE 'bench-s3-%') t,
     generate_series(1, $s3_per_tenant) AS g(k);
ANALYZE s3_buckets; ANALYZE tenants; ANALYZE s3_keys; ANALYZE s3_pools;
SQL

s3_admin_url="http://127.0.0.1:$public/admin/buckets"
s3_feed_url="http://127.0.0.1:$internal/v1/gateway/s3"
s3_count=$(curl -fsS -H "Authorization: Bearer $s3_gateway" "$s3_admin_url" | grep -o '"tenant_slug"' | wc -l)
s3_feed_buckets=$(curl -fsS -H "Authorization: Bearer $s3_gateway" "$s3_feed_url" \
  | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["buckets"]))')
s3_total=$(s3_psql -c "SELECT count(*) FROM s3_buckets WHERE status <> 'deleted'")

echo "Object storage: $s3_total live buckets ($s3_tenants tenants x $s3_per_tenant, plus the platform's), one running pool"
threads=4 conns=16 run_wrk storage-admin-buckets "$s3_admin_url" -H "Authorization: Bearer $s3_gateway"
s3_p50=$(grep '^BENCH ' "$dir/wrk-storage-admin-buckets.txt" | sed -E 's/.* p50_us=([^ ]+).*/\1/')
echo "  GET /admin/buckets ($s3_count rows per answer): $W_rps requests/s, median $(ms "$s3_p50") ms, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx, socket errors $W_sockerr (4 threads, 16 connections, ${secs}s)"
threads=4 conns=16 run_wrk storage-gateway-s3 "$s3_feed_url" -H "Authorization: Bearer $s3_gateway"
s3_p50=$(grep '^BENCH ' "$dir/wrk-storage-gateway-s3.txt" | sed -E 's/.* p50_us=([^ ]+).*/\1/')
echo "  GET /v1/gateway/s3 ($s3_feed_buckets platform buckets): $W_rps requests/s, median $(ms "$s3_p50") ms, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx, socket errors $W_sockerr (4 threads, 16 connections, ${secs}s)"

s3_psql <<SQL
DELETE FROM s3_buckets WHERE pool_id = '$s3_pool';
DELETE FROM s3_keys WHERE access_key = 'GKbenchplatform';
DELETE FROM tenants WHERE slug LIKE 'bench-s3-%';
DELETE FROM s3_pools WHERE id = '$s3_pool';
DELETE FROM deployments WHERE id = '$s3_deployment';
DELETE FROM apps WHERE id = '$s3_app';
DELETE FROM nodes WHERE id = '$s3_node';
SQL
