# GET /v1/apps over 1,000 applications that declare 3 secrets each: the
# whole list with every application's newest deployment and its declared
# secrets resolved (one query for the list, one for all their secrets).
# Sourced by scripts/bench.sh: the tenant of section 2 ($api_key, its
# sign-up answer in $dir/signup.json) owns the applications.
apps_tenant=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <"$dir/signup.json")
"$pgbin/psql" -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -v tenant="$apps_tenant" \
  >"$dir/apps-seed.txt" 2>&1 <<'EOF_SQL' || { cat "$dir/apps-seed.txt" >&2; exit 1; }
INSERT INTO secrets (id, tenant_id, slug, path, status, version)
SELECT gen_random_uuid(), :'tenant', 'bench-secret-' || i, 'bench/' || i, 'ready', i FROM generate_series(1, 3) i;
INSERT INTO apps (id, tenant_id, name, slug, image, secrets)
SELECT gen_random_uuid(), :'tenant', 'Bench ' || i, 'bench-' || i, 'nginx:1.27',
       '[{"slug":"bench-secret-1","env":"S1"},{"slug":"bench-secret-2","env":"S2"},{"slug":"bench-secret-3","env":"S3"}]'
FROM generate_series(1, 1000) i;
ANALYZE apps;
EOF_SQL
apps_count=$(curl -fsS -H "Authorization: Bearer $api_key" "$base/v1/apps" \
  | python3 -c 'import json,sys; a=json.load(sys.stdin); print(len(a), sum(len(x["secrets"] or []) for x in a))')
# Each answer is large (about 0.7 MiB), so a moderate load: what is measured
# is the latency of one listing, not the machine's bandwidth.
threads=2 conns=8 run_wrk apps "$base/v1/apps" -H "Authorization: Bearer $api_key"
apps_line=$(grep '^BENCH ' "$dir/wrk-apps.txt")
apps_p50=$(sed -E 's/.* p50_us=([^ ]+).*/\1/' <<<"$apps_line")
echo "GET /v1/apps over 1,000 applications with 3 declared secrets each (apps, resolved references: $apps_count)"
echo "  2 threads, 8 connections, ${secs}s: $W_rps requests/s, median $(ms "$apps_p50") ms, p99 $(ms "$W_p99") ms," \
  "non-2xx $W_non2xx, socket errors $W_sockerr"
