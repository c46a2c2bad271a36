# Operator records:
#   1. the alert ingest (POST /v1/noc/alerts/ingest on the operator listener)
#      with a per-cluster gateway credential, reports of 1,000 fingerprints
#      upserted in turn (requests per second);
#   2. GET /v1/noc/slos with 20 objectives over 100 applications in 5
#      datacenters and one day of samples, one a minute per application
#      (median time of one listing, one client). Objectives of one datacenter
#      and window share their sums: at most one query per objective.
# Sourced by scripts/bench.sh (its helpers, $dir, $pgbin, $pg_port and $noc
# are in scope); the rows it writes are removed afterwards.

nr_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -qAt "$@"; }
nr_gw_token="quogw_$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
nr_gw_digest=$(printf '%s' "$nr_gw_token" | sha256sum | cut -d' ' -f1)
nr_svc_token="bench-noc-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
nr_svc_digest=$(printf '%s' "$nr_svc_token" | sha256sum | cut -d' ' -f1)
nr_tenant=$(nr_psql -c "SELECT gen_random_uuid()")

nr_psql >"$dir/noc-records-seed.txt" 2>&1 <<SQL || { cat "$dir/noc-records-seed.txt" >&2; exit 1; }
INSERT INTO gateway_credentials (id, cluster_id, name, token_hash)
  SELECT gen_random_uuid(), id, 'bench-ingest', '\\x$nr_gw_digest' FROM clusters WHERE slug = 'default' LIMIT 1;
INSERT INTO noc_service_tokens (id, name, token_hash, role)
  VALUES (gen_random_uuid(), 'bench-records', '\\x$nr_svc_digest', 'observer');
INSERT INTO datacenters (id, slug, name) SELECT md5('bench-dc-' || d)::uuid, 'bench-dc-' || d, 'Bench ' || d
  FROM generate_series(1, 5) d;
INSERT INTO clusters (id, datacenter_id, slug) SELECT md5('bench-cl-' || d)::uuid, md5('bench-dc-' || d)::uuid, 'bench'
  FROM generate_series(1, 5) d;
INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ('$nr_tenant', 'bench slos', 'bench-slos', '\\x00');
INSERT INTO apps (id, tenant_id, name, slug, image, cluster_id)
  SELECT md5('bench-slo-app-' || a)::uuid, '$nr_tenant', 'slo-' || a, 'slo-' || a, 'nginx:1.27',
         md5('bench-cl-' || (a % 5 + 1))::uuid
  FROM generate_series(1, 100) a;
INSERT INTO app_metrics (app_id, ts, requests, errors)
  SELECT md5('bench-slo-app-' || a)::uuid, date_trunc('minute', now()) - make_interval(mins => m),
         (1440 - m) * 600, (1440 - m) * (a % 3)
  FROM generate_series(1, 100) a, generate_series(0, 1439) m;
INSERT INTO slos (id, datacenter_id, name, target, window_days)
  SELECT gen_random_uuid(), md5('bench-dc-' || d)::uuid, 'slo-' || s, 0.999, (ARRAY[7, 30, 90, 30])[s]
  FROM generate_series(1, 5) d, generate_series(1, 4) s;
ANALYZE app_metrics; ANALYZE apps; ANALYZE slos;
SQL

nr_noc="http://127.0.0.1:$noc"
cat >"$dir/noc-ingest.lua" <<EOF
local n = 0
request = function()
  n = n + 1
  local body = string.format('{"fingerprint":"bench-%d","severity":"warning","state":"active","title":"bench",' ..
    '"body":{"n":%d,"token":"t"},"origin":"bench"}', n % 1000, n)
  return wrk.format("POST", "/v1/noc/alerts/ingest",
    {["Authorization"] = "Bearer $nr_gw_token", ["Content-Type"] = "application/json"}, body)
end
$(cat "$dir/report.lua")
EOF
nr_check=$(curl -sS -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $nr_gw_token" \
  -H 'Content-Type: application/json' -d '{"fingerprint":"bench-check","severity":"info","state":"active"}' \
  "$nr_noc/v1/noc/alerts/ingest")
[ "$nr_check" = 202 ] || { echo "alert ingest answered $nr_check" >&2; exit 1; }
threads=2 conns=16 run_wrk noc-ingest "$nr_noc/v1/noc/alerts/ingest" -s "$dir/noc-ingest.lua"
echo "POST /v1/noc/alerts/ingest with a gateway credential, 1,000 fingerprints upserted in turn"
echo "  $W_rps requests/s, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx, socket errors $W_sockerr (2 threads, 16 connections, ${secs}s)"

nr_slos=$(curl -fsS -H "Authorization: Bearer $nr_svc_token" "$nr_noc/v1/noc/slos" \
  | python3 -c 'import json,sys; a=json.load(sys.stdin); print(len(a), sum(x["window_requests"] for x in a))')
threads=1 conns=1 run_wrk noc-slos "$nr_noc/v1/noc/slos" -H "Authorization: Bearer $nr_svc_token"
nr_line=$(grep '^BENCH ' "$dir/wrk-noc-slos.txt")
nr_p50=$(sed -E 's/.* p50_us=([^ ]+).*/\1/' <<<"$nr_line")
echo "GET /v1/noc/slos: 20 objectives over 100 applications in 5 datacenters, one day of samples a minute apart"
echo "  (objectives, requests counted: $nr_slos; 15 window queries, one per datacenter and window)"
echo "  median $(ms "$nr_p50") ms, p99 $(ms "$W_p99") ms, $W_rps requests/s, non-2xx $W_non2xx (1 connection, ${secs}s)"

nr_psql <<SQL
DELETE FROM alerts WHERE fingerprint LIKE 'bench-%';
DELETE FROM gateway_credentials WHERE name = 'bench-ingest';
DELETE FROM noc_service_tokens WHERE name = 'bench-records';
DELETE FROM apps WHERE tenant_id = '$nr_tenant';
DELETE FROM tenants WHERE id = '$nr_tenant';
DELETE FROM datacenters WHERE slug LIKE 'bench-dc-%';
SQL
