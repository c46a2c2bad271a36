# Gateway feeds of managed services, sourced by scripts/bench.sh against its
# server (which runs with a master key): p50 and p99 of GET
# /v1/gateway/databases and GET /v1/gateway/caches with 1,000 running rows
# each, every password wrapped under the key (the server opens a row's
# password once per I/O thread and keeps it while its wrapped text stays). One database and one cache are created through the API so that
# their passwords are wrapped by the server itself; the other rows repeat
# their stored passwords. Everything lives in a cluster of its own, asked
# with that cluster's gateway credential, and is removed afterwards.

sf_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
sf_rows=1000
sf_key="bench-feeds-$RANDOM$RANDOM$RANDOM"
sf_token="bench-feeds-gw-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
sf_cluster=b0000000-0000-0000-0000-0000000fee01
sf_tenant=b0000000-0000-0000-0000-0000000fee03
sf_psql -v key="$sf_key" -v token="$sf_token" >"$dir/feeds-seed.txt" 2>&1 <<'EOF_SQL' || { cat "$dir/feeds-seed.txt" >&2; exit 1; }
INSERT INTO clusters (id, datacenter_id, slug, status)
SELECT 'b0000000-0000-0000-0000-0000000fee01', id, 'bench-feeds', 'active' FROM datacenters WHERE slug = 'default';
INSERT INTO nodes (id, hostname, status, token_hash, cluster_id, last_seen_at)
VALUES ('b0000000-0000-0000-0000-0000000fee02', 'bench-feeds-node', 'ready',
        sha256(convert_to('bench-feeds-node', 'UTF8')), 'b0000000-0000-0000-0000-0000000fee01', now());
INSERT INTO tenants (id, name, slug, api_key_hash)
VALUES ('b0000000-0000-0000-0000-0000000fee03', 'Bench feeds', 'bench-feeds', sha256(convert_to(:'key', 'UTF8')));
UPDATE projects SET cluster_id = 'b0000000-0000-0000-0000-0000000fee01'
WHERE tenant_id = 'b0000000-0000-0000-0000-0000000fee03';
INSERT INTO gateway_credentials (id, cluster_id, name, token_hash)
VALUES (gen_random_uuid(), 'b0000000-0000-0000-0000-0000000fee01', 'bench-feeds', sha256(convert_to(:'token', 'UTF8')));
EOF_SQL

sf_create() {
  curl -fsS -X POST -H "Authorization: Bearer $sf_key" -H 'Content-Type: application/json' \
    -d "$2" "http://127.0.0.1:$public/v1/$1" >"$dir/feeds-create-$1.txt" 2>&1 \
    || { echo "bench feeds: creating $1 failed:" >&2; cat "$dir/feeds-create-$1.txt" >&2; exit 1; }
}
sf_create databases '{"slug":"feed-0","version":"16","size_mb":256,"tier":"standalone"}'
sf_create caches '{"slug":"feed-0","version":"8","size_mb":256,"tier":"standalone"}'

# The copies share the created row's application, volume and password;
# ports run above every port the server hands out in this run.
sf_psql >"$dir/feeds-rows.txt" 2>&1 <<EOF_SQL || { cat "$dir/feeds-rows.txt" >&2; exit 1; }
INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, volume_id, db_user, db_password,
                       db_name, vm_ip, port, kek_id, cluster_id)
SELECT gen_random_uuid(), d.tenant_id, d.app_id, 'feed-' || n, d.version, d.image, d.size_mb, 'running', d.volume_id,
       d.db_user, d.db_password, 'feed_' || n, '10.250.' || (n / 256) || '.' || (n % 256), 60000 + n, d.kek_id,
       d.cluster_id
FROM databases d, generate_series(1, $sf_rows - 1) n WHERE d.tenant_id = '$sf_tenant';
UPDATE databases SET status = 'running', vm_ip = '10.250.9.9' WHERE tenant_id = '$sf_tenant' AND slug = 'feed-0';
INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, volume_id, password, port, vm_ip,
                    kek_id, cluster_id)
SELECT gen_random_uuid(), c.tenant_id, c.app_id, 'feed-' || n, c.version, c.image, c.size_mb, 'running', c.volume_id,
       c.password, 62000 + n, '10.251.' || (n / 256) || '.' || (n % 256), c.kek_id, c.cluster_id
FROM caches c, generate_series(1, $sf_rows - 1) n WHERE c.tenant_id = '$sf_tenant';
UPDATE caches SET status = 'running', vm_ip = '10.251.9.9' WHERE tenant_id = '$sf_tenant' AND slug = 'feed-0';
ANALYZE databases; ANALYZE caches;
EOF_SQL

for sf_feed in databases caches; do
  sf_url="http://127.0.0.1:$internal/v1/gateway/$sf_feed"
  sf_column=password; [ "$sf_feed" = databases ] && sf_column=db_password
  sf_wrapped=$(sf_psql -c "SELECT count(*) FROM $sf_feed WHERE tenant_id = '$sf_tenant' AND $sf_column LIKE 'quov1:%'")
  sf_count=$(curl -fsS -H "Authorization: Bearer $sf_token" "$sf_url" | grep -o '"password"' | wc -l)
  threads=2 conns=8 run_wrk "gateway-$sf_feed" "$sf_url" -H "Authorization: Bearer $sf_token"
  sf_p50=$(sed -E 's/.* p50_us=([^ ]+).*/\1/' <<<"$(grep '^BENCH ' "$dir/wrk-gateway-$sf_feed.txt")")
  echo "GET /v1/gateway/$sf_feed: $sf_count running rows with wrapped passwords ($sf_wrapped of $sf_rows wrapped)"
  echo "  p50 $(ms "$sf_p50") ms, p99 $(ms "$W_p99") ms, $W_rps requests/s, non-2xx $W_non2xx (2 threads, 8 connections, ${secs}s)"
done

sf_psql >/dev/null <<EOF_SQL
DELETE FROM gateway_credentials WHERE name = 'bench-feeds';
DELETE FROM events WHERE tenant_id = '$sf_tenant';
DELETE FROM databases WHERE tenant_id = '$sf_tenant';
DELETE FROM caches WHERE tenant_id = '$sf_tenant';
EOF_SQL
