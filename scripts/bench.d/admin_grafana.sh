# Single-datacenter administration: GET /admin/tenants with 1,000 tenants
# (each with applications, a running deployment, a cache and buckets), and
# small GETs through the Grafana proxy against nginx standing in for Grafana
# on 127.0.0.1:3000, beside the same GETs sent to nginx directly.
# Sourced by scripts/bench.sh (its helpers, $dir, $pgbin, $pg_port,
# $server_pid and $public are in scope); the rows it writes are removed
# afterwards and the nginx it starts is stopped.

ag_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
ag_tenants=1000
ag_gateway=$(tr '\0' '\n' <"/proc/$server_pid/environ" | sed -n 's/^GATEWAY_TOKEN=//p')

ag_psql >"$dir/admin-seed.txt" 2>&1 <<SQL || { cat "$dir/admin-seed.txt" >&2; exit 1; }
INSERT INTO tenants (id, name, slug, api_key_hash, created_at)
SELECT gen_random_uuid(), 'bench-admin-' || n, 'bench-admin-' || n, sha256(convert_to('bench-admin-' || n, 'UTF8')),
       now() - make_interval(secs => n)
FROM generate_series(1, $ag_tenants) n;
INSERT INTO apps (id, tenant_id, name, slug, image)
SELECT gen_random_uuid(), t.id, 'a' || k, 'a' || k, 'nginx:1' FROM tenants t, generate_series(1, 3) k
WHERE t.slug LIKE 'bench-admin-%';
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_id)
SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running', 'bench-vm-' || a.id
FROM apps a JOIN tenants t ON t.id = a.tenant_id WHERE t.slug LIKE 'bench-admin-%';
INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, password)
SELECT gen_random_uuid(), a.tenant_id, a.id, 'c', '8', 'valkey:8', 256, 'running', 'p'
FROM apps a JOIN tenants t ON t.id = a.tenant_id WHERE t.slug LIKE 'bench-admin-%' AND a.slug = 'a1';
INSERT INTO vm_metrics (vm_id, ts, cache_used_memory_mib)
SELECT d.vm_id, now() - make_interval(secs => s * 60), 100 + s
FROM deployments d JOIN caches c ON c.app_id = d.app_id, generate_series(1, 10) s
WHERE d.vm_id LIKE 'bench-vm-%';
ANALYZE tenants; ANALYZE apps; ANALYZE deployments; ANALYZE caches; ANALYZE vm_metrics;
SQL

ag_url="http://127.0.0.1:$public/admin/tenants"
ag_rows=$(curl -fsS -H "Authorization: Bearer $ag_gateway" "$ag_url" | grep -o '"storage_used_mib"' | wc -l)
echo "Administration views: $ag_rows tenants"
threads=4 conns=16 run_wrk admin-tenants "$ag_url" -H "Authorization: Bearer $ag_gateway"
ag_p50=$(grep '^BENCH ' "$dir/wrk-admin-tenants.txt" | sed -E 's/.* p50_us=([^ ]+).*/\1/')
echo "  GET /admin/tenants ($ag_rows rows): $W_rps requests/s, median $(ms "$ag_p50") ms, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx, socket errors $W_sockerr (4 threads, 16 connections, ${secs}s)"

ag_psql <<SQL
DELETE FROM vm_metrics WHERE vm_id LIKE 'bench-vm-%';
DELETE FROM caches WHERE tenant_id IN (SELECT id FROM tenants WHERE slug LIKE 'bench-admin-%');
DELETE FROM deployments WHERE tenant_id IN (SELECT id FROM tenants WHERE slug LIKE 'bench-admin-%');
DELETE FROM apps WHERE tenant_id IN (SELECT id FROM tenants WHERE slug LIKE 'bench-admin-%');
DELETE FROM projects WHERE tenant_id IN (SELECT id FROM tenants WHERE slug LIKE 'bench-admin-%');
DELETE FROM tenants WHERE slug LIKE 'bench-admin-%';
SQL

# Grafana's place is fixed: with something else on port 3000 the proxy case
# cannot run here.
if (exec 3<>/dev/tcp/127.0.0.1/3000) 2>/dev/null; then
  echo "  Grafana proxy: skipped, 127.0.0.1:3000 is taken by another program"
else
  # nginx's workers drop root: its files live where they can read them.
  ag_ng=$(mktemp -d /tmp/quorvel-bench-grafana.XXXXXX)
  chmod 755 "$ag_ng"
  mkdir -p "$ag_ng/www/admin/grafana/api" "$ag_ng/tmp"
  printf '{"database":"ok","version":"bench"}' >"$ag_ng/www/admin/grafana/api/health"
  chmod -R a+rX "$ag_ng"
  cat >"$ag_ng/nginx.conf" <<NGINX
worker_processes 2;
pid $ag_ng/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ag_ng/tmp/body;
  proxy_temp_path $ag_ng/tmp/proxy;
  fastcgi_temp_path $ag_ng/tmp/fastcgi;
  uwsgi_temp_path $ag_ng/tmp/uwsgi;
  scgi_temp_path $ag_ng/tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:3000;
    root $ag_ng/www;
    default_type application/json;
    etag off;
  }
}
NGINX
  /usr/sbin/nginx -p "$ag_ng" -c "$ag_ng/nginx.conf" -e "$ag_ng/error.log" -g 'daemon off;' &
  ag_nginx=$!
  bg_pids+=("$ag_nginx")
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:3000/admin/grafana/api/health" 2>/dev/null && break
    kill -0 "$ag_nginx" 2>/dev/null || { cat "$ag_ng/error.log" >&2; exit 1; }
    sleep 0.05
  done
  ag_proxied="http://127.0.0.1:$public/admin/grafana/api/health"
  curl -fsS -H "Authorization: Bearer $ag_gateway" -o "$dir/grafana-proxied.body" "$ag_proxied"
  cmp -s "$dir/grafana-proxied.body" "$ag_ng/www/admin/grafana/api/health" \
    || { echo "the proxy answers other bytes than the upstream" >&2; exit 1; }
  threads=4 conns=64 run_wrk grafana-proxy "$ag_proxied" -H "Authorization: Bearer $ag_gateway"
  ag_rps=$W_rps ag_p99=$W_p99 ag_non2xx=$W_non2xx ag_err=$W_sockerr
  threads=4 conns=64 run_wrk grafana-direct "http://127.0.0.1:3000/admin/grafana/api/health"
  echo "  GET through the Grafana proxy: $ag_rps requests/s, p99 $(ms "$ag_p99") ms, non-2xx $ag_non2xx, socket errors $ag_err (4 threads, 64 connections, ${secs}s)"
  echo "  the same GET to nginx directly: $W_rps requests/s, p99 $(ms "$W_p99") ms; proxy/direct $(div "$ag_rps" "$W_rps")"
  kill -TERM "$ag_nginx" 2>/dev/null || true
  wait "$ag_nginx" 2>/dev/null || true
  rm -rf "$ag_ng"
fi
