# Metrics pipeline, sourced by scripts/bench.sh (its helpers, $build, $dir,
# $pgbin, $pg_port, $base and $api_key are in scope):
#   1. the collector's steps with 5,000 applications (a 1 MiB gateway body)
#      and 200 node agents of 10 VMs, and the hourly roll-up over 24 h of
#      samples of 500 applications: tests/api/telemetry/bench, on a database
#      of its own in the bench cluster, its peers on loopback addresses;
#   2. GET /v1/me/metrics for 20 applications and their VMs over 24 h of
#      samples every 10 s, against the server; the rows are removed after.

mm_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }

build_target metrics_collector_bench
"$build/tests/metrics_collector_bench" "host=127.0.0.1 port=$pg_port user=postgres"

mm_tenant=$(mm_psql -c "SELECT id FROM tenants WHERE api_key_hash = '\\x$key_hash'")
mm_psql <<SQL
INSERT INTO apps (id, tenant_id, name, slug, image)
  SELECT gen_random_uuid(), '$mm_tenant', 'mm-' || n, 'mm-' || n, 'nginx:1.27' FROM generate_series(1, 20) n;
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, vm_id, revision_id)
  SELECT gen_random_uuid(), id, tenant_id, image, 'running', '10.250.0.' || substr(slug, 4), 'mm-vm-' || substr(slug, 4),
         gen_random_uuid()
  FROM apps WHERE tenant_id = '$mm_tenant' AND slug LIKE 'mm-%';
INSERT INTO app_metrics (app_id, ts, requests, misses, errors, lat_sum_ms, lat_count)
  SELECT a.id, date_trunc('second', now()) - make_interval(secs => s * 10), 1000000 - s * 7, s % 3, 10000 - s, 0, 0
  FROM apps a CROSS JOIN generate_series(0, 8639) s WHERE a.tenant_id = '$mm_tenant' AND a.slug LIKE 'mm-%';
INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, block_read, block_write, net_rx, net_tx, cpu_pct, mem_used_mib,
                        disk_used_pct)
  SELECT 'mm-vm-' || n, date_trunc('second', now()) - make_interval(secs => s * 10), 2, 1024, 9000000 - s, 8000000 - s,
         7000000 - s, 6000000 - s, 12.345, 600, 55.5
  FROM generate_series(1, 20) n CROSS JOIN generate_series(0, 8639) s;
ANALYZE app_metrics; ANALYZE vm_metrics; ANALYZE deployments; ANALYZE apps;
SQL

mm_url="$base/v1/me/metrics"
curl -fsS -o "$dir/me-metrics.json" -H "Authorization: Bearer $api_key" "$mm_url"
mm_bytes=$(wc -c <"$dir/me-metrics.json")
mm_points=$(python3 -c 'import json,sys; d=json.load(sys.stdin); print(sum(len(v) for v in d["series"].values()), sum(len(v) for v in d["vm_series"].values()))' <"$dir/me-metrics.json")
: >"$dir/me-metrics-times.txt"
for _ in $(seq 1 10); do
  curl -fsS -o /dev/null -w '%{time_total}\n' -H "Authorization: Bearer $api_key" "$mm_url" >>"$dir/me-metrics-times.txt"
done
mm_times=$(sort -n "$dir/me-metrics-times.txt" | awk '{v[NR] = $1 * 1000} END {printf "min %.1f ms, median %.1f ms, max %.1f ms", v[1], v[int((NR + 1) / 2)], v[NR]}')

echo
echo "GET /v1/me/metrics: 20 applications and 20 VMs, 24 h of samples every 10 s ($mm_points app and VM points, $mm_bytes bytes)"
echo "  one request at a time, 10 requests: $mm_times"

mm_psql <<SQL
DELETE FROM vm_metrics WHERE vm_id LIKE 'mm-vm-%';
DELETE FROM deployments WHERE tenant_id = '$mm_tenant' AND vm_id LIKE 'mm-vm-%';
DELETE FROM apps WHERE tenant_id = '$mm_tenant' AND slug LIKE 'mm-%';
SQL
