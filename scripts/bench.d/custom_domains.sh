# Custom-domain feed: GET /v1/gateway/custom-domains over 10,000 issued
# domains, each of an application with one running deployment, asked with a
# per-cluster gateway credential. Sourced by scripts/bench.sh (its helpers,
# $dir, $pgbin, $pg_port and $internal are in scope); the rows it writes are
# removed afterwards.

cd_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
cd_domains=10000
cd_token="bench-cd-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cd_digest=$(printf '%s' "$cd_token" | sha256sum | cut -d' ' -f1)
cd_tenant=$(cd_psql -c "SELECT gen_random_uuid()")

cd_psql <<SQL
INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ('$cd_tenant', 'bench domains', 'bench-domains', '\\x00');
INSERT INTO apps (id, tenant_id, name, slug, image)
  SELECT gen_random_uuid(), '$cd_tenant', 'site-' || n, 'site-' || n, 'nginx:1.27' FROM generate_series(1, $cd_domains) n;
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, vm_id, revision_id)
  SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running',
         '10.' || (n / 65536) || '.' || (n / 256 % 256) || '.' || (n % 256), 'vm-' || n, gen_random_uuid()
  FROM (SELECT id, tenant_id, image, row_number() OVER (ORDER BY slug) AS n FROM apps WHERE tenant_id = '$cd_tenant') a;
INSERT INTO custom_domains (id, tenant_id, app_id, domain, status)
  SELECT gen_random_uuid(), tenant_id, id, slug || '.bench-domains.example', 'issued' FROM apps WHERE tenant_id = '$cd_tenant';
INSERT INTO gateway_credentials (id, cluster_id, name, token_hash)
  SELECT gen_random_uuid(), id, 'bench-domains', '\\x$cd_digest' FROM clusters WHERE slug = 'default' LIMIT 1;
ANALYZE apps; ANALYZE deployments; ANALYZE custom_domains;
SQL

cd_url="http://127.0.0.1:$internal/v1/gateway/custom-domains"
cd_count=$(curl -fsS -H "Authorization: Bearer $cd_token" "$cd_url" | grep -o '"host"' | wc -l)
cd_bytes=$(curl -fsS -H "Authorization: Bearer $cd_token" "$cd_url" | wc -c)
threads=2 conns=8 run_wrk custom-domains "$cd_url" -H "Authorization: Bearer $cd_token"
cd_p50=$(grep '^BENCH ' "$dir/wrk-custom-domains.txt" | sed -E 's/.* p50_us=([^ ]+).*/\1/')

echo "GET /v1/gateway/custom-domains: $cd_domains issued domains of running applications ($cd_count routes, $cd_bytes bytes per answer)"
echo "  median $(ms "$cd_p50") ms, p99 $(ms "$W_p99") ms, $W_rps requests/s, non-2xx $W_non2xx, socket errors $W_sockerr (2 threads, 8 connections, ${secs}s)"

cd_psql <<SQL
DELETE FROM gateway_credentials WHERE name = 'bench-domains';
DELETE FROM custom_domains WHERE tenant_id = '$cd_tenant';
DELETE FROM deployments WHERE tenant_id = '$cd_tenant';
DELETE FROM apps WHERE tenant_id = '$cd_tenant';
SQL
