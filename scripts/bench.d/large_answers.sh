# Large answers: what four list routes cost beyond their own SQL, and the
# memory a burst of the largest takes.
#   - GET /v1/gateway/routes over 10,000 applications with one running
#     deployment each;
#   - GET /v1/apps for a tenant with 1,000 applications that declare 3
#     secrets each;
#   - GET /v1/gateway/custom-domains over 10,000 issued domains (of the same
#     10,000 applications);
#   - GET /v1/gateway/databases over 1,000 running databases whose passwords
#     are wrapped under the server's master key;
#   - the tenant lists over 1,000 rows each: GET /v1/databases (the same
#     databases), /v1/caches, /v1/projects, and /v1/apps/{id}/deployments,
#     /volumes and /images of one application; and GET /v1/nodes over 1,000
#     nodes.
# For each: the median time of one request alone (curl on one keep-alive
# connection, requests one after another), and the median time of the same
# request's statements (large_answers/*.sql, copied from the handlers) run by
# pgbench -c1 -M prepared on the same database, the two interleaved in
# rounds; then the ratio SQL/route. The floor (a list or feed takes at most
# 1.25 times its own SQL's time, SQL/route >= 0.8) is judged on the median of
# the rounds' own ratios: both sides of a round see the same moment of the
# machine, so a stretch of load that slows a few rounds, on either side,
# moves neither that median nor the verdict; the ratio of the medians of all
# requests is printed beside it. Last, the peak RSS growth of the server
# while it serves 8 concurrent requests of the route feed.
#
# The case runs its own server (start_server of scripts/bench.sh), started
# fresh so its memory figure is not the one other cases left behind, and
# stopped at the end; its rows live in a cluster of their own, which the
# gateway credentials here are scoped to, and are removed afterwards.
# Sourced by scripts/bench.sh (its helpers, $dir, $pgbin and $pg_port are in
# scope).

la_sql_dir="$root/scripts/bench.d/large_answers"
la_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
# Many short rounds: on a busy machine the load shifts within seconds, and
# both sides of each ratio should see the same load.
la_rounds=20 la_per_round=5
la_load=$(uptime | sed -E 's/.*load average: //')

start_server large "pool_max_conns=16 application_name=bench_large"
other_pid=$S_pid
la_pid=$S_pid la_public=$S_public la_internal=$S_internal
# The node list answers the installation's gateway token only.
la_static_token=$S_gateway_token

# ---- rows -----------------------------------------------------------------
la_feed_key="bench-large-feed-$RANDOM$RANDOM$RANDOM"
la_apps_key="bench-large-apps-$RANDOM$RANDOM$RANDOM"
la_db_key="bench-large-db-$RANDOM$RANDOM$RANDOM"
la_gw_token="bench-large-gw-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
sha_hex() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
la_cluster=b0000000-0000-0000-0000-0000000041a0
la_node=b0000000-0000-0000-0000-0000000041a1
la_feed_tenant=b0000000-0000-0000-0000-0000000041a2
la_apps_tenant=b0000000-0000-0000-0000-0000000041a3
la_db_tenant=b0000000-0000-0000-0000-0000000041a4
la_list_app=b0000000-0000-0000-0000-0000000041a5
la_tenants="'$la_feed_tenant', '$la_apps_tenant', '$la_db_tenant'"

la_psql -v cluster="$la_cluster" -v node="$la_node" -v feed="$la_feed_tenant" -v apps="$la_apps_tenant" \
  -v dbt="$la_db_tenant" -v feed_key="$la_feed_key" -v apps_key="$la_apps_key" -v db_key="$la_db_key" \
  -v gw_hash="\\x$(sha_hex "$la_gw_token")" >"$dir/large-seed.txt" 2>&1 <<'EOF_SQL' \
  || { cat "$dir/large-seed.txt" >&2; exit 1; }
INSERT INTO clusters (id, datacenter_id, slug, status)
SELECT :'cluster', id, 'bench-large', 'active' FROM datacenters WHERE slug = 'default';
INSERT INTO nodes (id, hostname, status, token_hash, cluster_id, last_seen_at)
VALUES (:'node', 'bench-large-node', 'ready', sha256(convert_to('bench-large-node', 'UTF8')), :'cluster', now());
INSERT INTO tenants (id, name, slug, api_key_hash) VALUES
  (:'feed', 'Bench large feeds', 'bench-large-feeds', sha256(convert_to(:'feed_key', 'UTF8'))),
  (:'apps', 'Bench large apps', 'bench-large-apps', sha256(convert_to(:'apps_key', 'UTF8'))),
  (:'dbt', 'Bench large databases', 'bench-large-databases', sha256(convert_to(:'db_key', 'UTF8')));
-- Applications, deployments and databases take their cluster from the
-- tenant's project.
UPDATE projects SET cluster_id = :'cluster' WHERE tenant_id IN (:'feed', :'apps', :'dbt');
INSERT INTO gateway_credentials (id, cluster_id, name, token_hash)
VALUES (gen_random_uuid(), :'cluster', 'bench-large', :'gw_hash'::bytea);

-- The feeds: 10,000 applications, each with one running deployment and one
-- issued custom domain.
INSERT INTO apps (id, tenant_id, name, slug, image)
SELECT gen_random_uuid(), :'feed', 'site-' || n, 'site-' || n, 'nginx:1.27' FROM generate_series(1, 10000) n;
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, vm_id, revision_id)
SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running',
       '10.' || (n / 65536) || '.' || (n / 256 % 256) || '.' || (n % 256), 'vm-' || n, gen_random_uuid()
FROM (SELECT id, tenant_id, image, row_number() OVER (ORDER BY slug) AS n FROM apps WHERE tenant_id = :'feed') a;
INSERT INTO custom_domains (id, tenant_id, app_id, domain, status)
SELECT gen_random_uuid(), tenant_id, id, slug || '.bench-large.example', 'issued' FROM apps WHERE tenant_id = :'feed';

-- The tenant list: 1,000 applications declaring 3 secrets each.
INSERT INTO secrets (id, tenant_id, slug, path, status, version)
SELECT gen_random_uuid(), :'apps', 'bench-large-secret-' || i, 'bench-large/' || i, 'ready', i FROM generate_series(1, 3) i;
INSERT INTO apps (id, tenant_id, name, slug, image, env, secrets)
SELECT gen_random_uuid(), :'apps', 'Bench ' || i, 'bench-' || i, 'nginx:1.27', '{"MODE": "bench", "LEVEL": "<3>"}',
       '[{"slug":"bench-large-secret-1","env":"S1"},{"slug":"bench-large-secret-2","env":"S2"},{"slug":"bench-large-secret-3","env":"S3"}]'
FROM generate_series(1, 1000) i;
ANALYZE apps; ANALYZE deployments; ANALYZE custom_domains; ANALYZE secrets;
EOF_SQL

# The databases: one created through the API, so its password is wrapped
# under this server's master key, then 999 more rows with the same wrapped
# password. The server keeps what it opened by wrapped text, so from the
# second request on every row is found, as rows with their own texts would
# be on a gateway's later polls.
la_created=$(curl -sS -o "$dir/large-db-create.json" -w '%{http_code}' -X POST \
  -H "Authorization: Bearer $la_db_key" -H 'Content-Type: application/json' \
  --data '{"slug":"bench-large-0","version":"16","size_mb":1024}' "http://127.0.0.1:$la_public/v1/databases")
[ "$la_created" = 201 ] || { echo "database creation: HTTP $la_created $(cat "$dir/large-db-create.json")" >&2; exit 1; }
la_psql -v dbt="$la_db_tenant" -v cluster="$la_cluster" -v node="$la_node" -v list_app="$la_list_app" \
  >"$dir/large-seed-db.txt" 2>&1 <<'EOF_SQL' \
  || { cat "$dir/large-seed-db.txt" >&2; exit 1; }
UPDATE databases SET status = 'running', vm_ip = '10.250.0.1' WHERE tenant_id = :'dbt';
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_database)
SELECT md5('bench-large-db-app-' || i)::uuid, :'dbt', 'db-' || i, 'db-' || i, 'docker.io/library/postgres:16', 5432, true
FROM generate_series(1, 999) i;
INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, db_user, db_password, db_name,
                       port, kek_id, cluster_id, vm_ip)
SELECT gen_random_uuid(), :'dbt', md5('bench-large-db-app-' || i)::uuid, 'bench-large-' || i, '16',
       'docker.io/library/postgres:16', 1024, 'running', 'quorvel', w.db_password, 'db_' || i,
       50000 + i, w.kek_id, :'cluster', '10.250.' || (i / 256) || '.' || (i % 256 + 1)
FROM generate_series(1, 999) i,
     (SELECT db_password, kek_id FROM databases WHERE tenant_id = :'dbt' AND slug = 'bench-large-0') w;
ANALYZE databases;

-- The tenant lists, beside the databases of the same tenant: 1,000 caches,
-- projects, and deployments, volumes and image history of one application;
-- 1,000 nodes outside any cluster, dead, so nothing is placed on them and no
-- metrics collector scrapes them: the collectors of this case's server and
-- of the main one scrape every ready or draining node each cycle (10 s),
-- here 1,000 agents at addresses that never answer, a burst of work in both
-- servers, in the middle of the timings, every 10 s.
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_cache)
SELECT md5('bench-large-cache-app-' || i)::uuid, :'dbt', 'cache-' || i, 'cache-' || i, 'docker.io/valkey/valkey:8',
       6379, true
FROM generate_series(1, 1000) i;
INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, password, port, vm_ip)
SELECT gen_random_uuid(), :'dbt', md5('bench-large-cache-app-' || i)::uuid, 'bench-large-' || i, '8',
       'docker.io/valkey/valkey:8', 256, 'provisioning', 'bench-large', 40000 + i, '10.251.' || (i / 256) || '.' || (i % 256)
FROM generate_series(1, 1000) i;
INSERT INTO projects (id, tenant_id, slug, name, limits, cluster_id)
SELECT gen_random_uuid(), :'dbt', 'bench-large-' || i, 'Bench large ' || i, '{"max_apps": 10}', :'cluster'
FROM generate_series(1, 1000) i;
INSERT INTO apps (id, tenant_id, name, slug, image)
VALUES (:'list_app', :'dbt', 'Bench large lists', 'bench-large-lists', 'nginx:1.27');
INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_id, vm_ip, error, revision_id, created_at)
SELECT gen_random_uuid(), :'list_app', :'dbt', 'nginx:1.27', 'stopped', :'node', 'vm-' || i, '10.252.' || (i / 256) || '.' || (i % 256),
       'stopped by the bench', gen_random_uuid(), now() - i * interval '1 minute'
FROM generate_series(1, 1000) i;
INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, node_id)
SELECT gen_random_uuid(), :'dbt', :'list_app', 1024, 'ready', :'node' FROM generate_series(1, 1000) i;
INSERT INTO app_images (id, app_id, image, created_at)
SELECT gen_random_uuid(), :'list_app', 'registry.bench/large/lists:' || i, now() - i * interval '1 minute'
FROM generate_series(1, 1000) i;
INSERT INTO nodes (id, hostname, ip, region, labels, capacity, status, vms_count, last_seen_at)
SELECT gen_random_uuid(), 'bench-large-n-' || lpad(i::text, 4, '0'), '10.253.' || (i / 256) || '.' || (i % 256), 'bench',
       '{"rack": "r1"}', '{"max_vms": 8, "ram_total_mib": 65536}', 'dead', 0, now()
FROM generate_series(1, 1000) i;
ANALYZE apps; ANALYZE caches; ANALYZE projects; ANALYZE deployments; ANALYZE volumes; ANALYZE app_images; ANALYZE nodes;
EOF_SQL
la_wrapped=$(la_psql -c "SELECT count(*) FROM databases WHERE tenant_id = '$la_db_tenant' AND db_password LIKE 'quov1:%'")

# ---- memory of 8 concurrent feeds ----------------------------------------
# Measured first, while no large answer has been served: memory that earlier
# answers left with the allocator would be reused by the burst and hide its
# cost. The kernel's high-water mark of the process (VmHWM), reset to its
# current RSS before each burst (clear_refs 5; the server is this script's
# child).
la_feed_url="http://127.0.0.1:$la_internal/v1/gateway/routes"
la_status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
: >"$dir/large-burst.txt"
la_growth_kib=0
for _ in 1 2 3; do
  sleep 1
  echo 5 >"/proc/$la_pid/clear_refs"
  la_base=$(la_status "$la_pid" VmRSS)
  la_burst=()
  for i in $(seq 8); do
    curl -sS -o /dev/null -w '%{http_code}\n' --max-time 60 -H "Authorization: Bearer $la_gw_token" "$la_feed_url" \
      >>"$dir/large-burst.txt" &
    la_burst+=($!)
  done
  for p in "${la_burst[@]}"; do wait "$p" || true; done
  la_peak=$(la_status "$la_pid" VmHWM)
  if [ $((la_peak - la_base)) -gt "$la_growth_kib" ]; then la_growth_kib=$((la_peak - la_base)); fi
done
la_burst_ok=$(grep -c '^200$' "$dir/large-burst.txt" || true)
[ "$la_burst_ok" -eq 24 ] || { echo "8 concurrent feeds: $la_burst_ok of 24 answered 200" >&2; exit 1; }

# ---- timings --------------------------------------------------------------
la_internal_url="http://127.0.0.1:$la_internal"
la_slugs='["bench-large-secret-1","bench-large-secret-2","bench-large-secret-3"]'
# name|url|credential|statements|pgbench variables
la_cases=(
  "GET /v1/gateway/routes|$la_internal_url/v1/gateway/routes|$la_gw_token|gateway_routes.sql|-D token_hash=\\x$(sha_hex "$la_gw_token") -D cluster=$la_cluster -D exclude_services=true"
  "GET /v1/apps|http://127.0.0.1:$la_public/v1/apps|$la_apps_key|apps.sql|-D key_hash=\\x$(sha_hex "$la_apps_key") -D tenant=$la_apps_tenant -D slugs=$la_slugs"
  "GET /v1/gateway/custom-domains|$la_internal_url/v1/gateway/custom-domains|$la_gw_token|custom_domains.sql|-D token_hash=\\x$(sha_hex "$la_gw_token") -D cluster=$la_cluster -D exclude_services=false"
  "GET /v1/gateway/databases|$la_internal_url/v1/gateway/databases|$la_gw_token|gateway_databases.sql|-D token_hash=\\x$(sha_hex "$la_gw_token") -D cluster=$la_cluster"
  "GET /v1/databases|http://127.0.0.1:$la_public/v1/databases|$la_db_key|databases.sql|-D key_hash=\\x$(sha_hex "$la_db_key") -D tenant=$la_db_tenant"
  "GET /v1/caches|http://127.0.0.1:$la_public/v1/caches|$la_db_key|caches.sql|-D key_hash=\\x$(sha_hex "$la_db_key") -D tenant=$la_db_tenant"
  "GET /v1/projects|http://127.0.0.1:$la_public/v1/projects|$la_db_key|projects.sql|-D key_hash=\\x$(sha_hex "$la_db_key") -D tenant=$la_db_tenant"
  "GET /v1/apps/{id}/deployments|http://127.0.0.1:$la_public/v1/apps/$la_list_app/deployments|$la_db_key|deployments.sql|-D key_hash=\\x$(sha_hex "$la_db_key") -D tenant=$la_db_tenant -D app=$la_list_app"
  "GET /v1/apps/{id}/volumes|http://127.0.0.1:$la_public/v1/apps/$la_list_app/volumes|$la_db_key|volumes.sql|-D key_hash=\\x$(sha_hex "$la_db_key") -D tenant=$la_db_tenant -D app=$la_list_app"
  "GET /v1/apps/{id}/images|http://127.0.0.1:$la_public/v1/apps/$la_list_app/images|$la_db_key|images.sql|-D key_hash=\\x$(sha_hex "$la_db_key") -D tenant=$la_db_tenant -D app=$la_list_app"
  "GET /v1/nodes|$la_internal_url/v1/nodes|$la_static_token|nodes.sql|"
)
la_mark() { awk -v r="$1" 'BEGIN {print (r + 0 >= 0.8 ? "ok" : "MISS")}'; }
la_median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

la_lines=()
for la_case in "${la_cases[@]}"; do
  IFS='|' read -r la_name la_url la_cred la_file la_varstr <<<"$la_case"
  # Split on blanks only: the values hold brackets that must not glob.
  read -ra la_vars <<<"$la_varstr"
  la_tag=${la_file%.sql}
  curl -fsS -H "Authorization: Bearer $la_cred" -D "$dir/large-$la_tag.headers" -o "$dir/large-$la_tag.body" "$la_url" \
    || { echo "$la_name failed" >&2; exit 1; }
  la_bytes=$(wc -c <"$dir/large-$la_tag.body")
  la_items=$(python3 -c 'import json,sys; print(len(json.load(sys.stdin)))' <"$dir/large-$la_tag.body")
  # The statements run as written before anything is timed.
  timeout 60 "$pgbin/pgbench" -h 127.0.0.1 -p "$pg_port" -U postgres -n -M prepared -c1 -t1 "${la_vars[@]}" \
    -f "$la_sql_dir/$la_file" postgres >"$dir/large-$la_tag-check.txt" 2>&1 \
    || { echo "pgbench $la_file:" >&2; cat "$dir/large-$la_tag-check.txt" >&2; exit 1; }
  rm -f "$dir"/large-"$la_tag"-route-* "$dir"/large-"$la_tag"-sql-*
  la_urls=()
  for _ in $(seq "$la_per_round"); do la_urls+=(-o /dev/null "$la_url"); done
  for la_round in $(seq "$la_rounds"); do
    # One connection for the round's requests, one after another; time_total
    # is the request alone, from sending it to the last byte of its answer.
    curl -sS -H "Authorization: Bearer $la_cred" -w '%{http_code} %{time_total}\n' "${la_urls[@]}" \
      >"$dir/large-$la_tag-route-$la_round.txt"
    timeout 120 "$pgbin/pgbench" -h 127.0.0.1 -p "$pg_port" -U postgres -n -M prepared -c1 -t "$la_per_round" "${la_vars[@]}" \
      -f "$la_sql_dir/$la_file" --log --log-prefix="$dir/large-$la_tag-sql-$la_round" postgres \
      >"$dir/large-$la_tag-pgbench.txt" 2>&1 || { cat "$dir/large-$la_tag-pgbench.txt" >&2; exit 1; }
  done
  cat "$dir"/large-"$la_tag"-route-*.txt >"$dir/large-$la_tag-route.txt"
  la_bad=$(awk '$1 != 200' "$dir/large-$la_tag-route.txt" | wc -l)
  [ "$la_bad" -eq 0 ] || { echo "$la_name: answers other than 200:" >&2; sort "$dir/large-$la_tag-route.txt" | uniq -c >&2; exit 1; }
  la_route_us=$(awk '{printf "%d\n", $2 * 1e6}' "$dir/large-$la_tag-route.txt" | la_median)
  # pgbench's log (a file per run, large-TAG-sql-ROUND.PID): client,
  # transaction, latency in microseconds, ...
  la_sql_us=$(cat "$dir"/large-"$la_tag"-sql-* | awk '{print $3}' | la_median)
  la_ratio=$(div "$la_sql_us" "$la_route_us")
  # Each round's own ratio, of its medians; the verdict takes their median.
  la_judged=$(for la_round in $(seq "$la_rounds"); do
    la_round_route=$(awk '{printf "%d\n", $2 * 1e6}' "$dir/large-$la_tag-route-$la_round.txt" | la_median)
    la_round_sql=$(cat "$dir"/large-"$la_tag"-sql-"$la_round".* | awk '{print $3}' | la_median)
    div "$la_round_sql" "$la_round_route"
    echo
  done | la_median)
  la_judged=$(awk -v r="$la_judged" 'BEGIN {printf "%.2f", r}')
  la_lines+=("$(printf '  %-32s %7s %10s %10s %9s %9s %9s   %s' "$la_name" "$la_items" "$la_bytes" "$(ms "$la_route_us")" \
    "$(ms "$la_sql_us")" "$la_ratio" "$la_judged" "$(la_mark "$la_judged")")")
  if [ "$la_tag" = gateway_routes ]; then la_feed_bytes=$la_bytes; fi
done

la_growth_ratio=$(div "$((la_growth_kib * 1024))" "$la_feed_bytes")
la_growth_each=$(div "$((la_growth_kib * 1024 / 8))" "$la_feed_bytes")

echo "Large answers: the median of $((la_rounds * la_per_round)) requests alone against pgbench -c1 -M prepared running"
echo "the same requests' statements, interleaved in $la_rounds rounds of $la_per_round, and the median of the rounds' own"
echo "SQL/route, which the floor judges (load average at the start: $la_load; $la_wrapped wrapped passwords)"
printf '  %-32s %7s %10s %10s %9s %9s %9s   %s\n' route items bytes "route ms" "SQL ms" SQL/route "by round" ">= 0.8"
for la_line in "${la_lines[@]}"; do echo "$la_line"; done
echo "  8 concurrent GET /v1/gateway/routes, before any timing: peak RSS growth $(mib "$la_growth_kib") MiB, the largest of 3"
echo "  bursts: $la_growth_ratio x the $la_feed_bytes-byte answer, $la_growth_each x it per request" \
  "(target <= 3: $(awk -v r="$la_growth_each" 'BEGIN {print (r + 0 <= 3 ? "ok" : "MISS")}'))"

# ---- clean-up -------------------------------------------------------------
kill -TERM "$la_pid" 2>/dev/null || true
wait "$la_pid" 2>/dev/null || true
other_pid=
la_psql >"$dir/large-cleanup.txt" 2>&1 <<EOF_SQL || { echo "large answers: clean-up failed" >&2; cat "$dir/large-cleanup.txt" >&2; }
DELETE FROM gateway_credentials WHERE name = 'bench-large';
DELETE FROM custom_domains WHERE tenant_id IN ($la_tenants);
DELETE FROM deployments WHERE tenant_id IN ($la_tenants);
DELETE FROM databases WHERE tenant_id IN ($la_tenants);
DELETE FROM caches WHERE tenant_id IN ($la_tenants);
DELETE FROM tasks WHERE node_id = '$la_node';
DELETE FROM volumes WHERE tenant_id IN ($la_tenants);
DELETE FROM apps WHERE tenant_id IN ($la_tenants);
DELETE FROM secrets WHERE tenant_id IN ($la_tenants);
DELETE FROM projects WHERE tenant_id IN ($la_tenants) AND slug <> 'default';
DELETE FROM nodes WHERE hostname LIKE 'bench-large-n-%';
UPDATE nodes SET last_seen_at = now() - interval '1 day' WHERE id = '$la_node';
EOF_SQL
