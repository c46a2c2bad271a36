# Gateway route feed: GET /v1/gateway/routes over 10,000 applications with
# one running deployment each, asked with a per-cluster gateway credential.
# Sourced by scripts/bench.sh (its helpers, $dir, $pgbin, $pg_port and
# $internal are in scope); the rows it writes are removed afterwards.

gw_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
gw_apps=10000
gw_token="bench-gw-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
gw_digest=$(printf '%s' "$gw_token" | sha256sum | cut -d' ' -f1)
gw_tenant=$(gw_psql -c "SELECT gen_random_uuid()")

gw_psql <<SQL
INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ('$gw_tenant', 'bench routes', 'bench-routes', '\\x00');
INSERT INTO apps (id, tenant_id, name, slug, image)
  SELECT gen_random_uuid(), '$gw_tenant', 'app-' || n, 'app-' || n, 'nginx:1.27' FROM generate_series(1, $gw_apps) n;
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, vm_id, revision_id)
  SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running',
         '10.' || (n / 65536) || '.' || (n / 256 % 256) || '.' || (n % 256), 'vm-' || n, gen_random_uuid()
  FROM (SELECT id, tenant_id, image, row_number() OVER (ORDER BY slug) AS n FROM apps WHERE tenant_id = '$gw_tenant') a;
INSERT INTO gateway_credentials (id, cluster_id, name, token_hash)
  SELECT gen_random_uuid(), id, 'bench-routes', '\\x$gw_digest' FROM clusters WHERE slug = 'default' LIMIT 1;
ANALYZE apps; ANALYZE deployments;
SQL

gw_url="http://127.0.0.1:$internal/v1/gateway/routes"
gw_count=$(curl -fsS -H "Authorization: Bearer $gw_token" "$gw_url" | grep -o '"host"' | wc -l)
gw_bytes=$(curl -fsS -H "Authorization: Bearer $gw_token" "$gw_url" | wc -c)
# Each answer is about 1.5 MB: fewer connections than the core figures, so the
# figure is the feed's and not the loopback's.
threads=2 conns=8 run_wrk gateway-routes "$gw_url" -H "Authorization: Bearer $gw_token"

echo "GET /v1/gateway/routes: $gw_apps applications, one running deployment each ($gw_count routes, $gw_bytes bytes per answer)"
echo "  $W_rps requests/s, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx, socket errors $W_sockerr (2 threads, 8 connections, ${secs}s)"

gw_psql <<SQL
DELETE FROM gateway_credentials WHERE name = 'bench-routes';
DELETE FROM deployments WHERE tenant_id = '$gw_tenant';
DELETE FROM apps WHERE tenant_id = '$gw_tenant';
SQL
