# Rollouts, sourced by scripts/bench.sh against its server (operator API on
# the NOC listener, a service token of role "releases" written as its digest):
#   1. POST /v1/noc/rollouts/{id}/advance issuing one batch of 1,000 hosts:
#      the time of each advance (10 rollouts of the same 1,000 ready hosts,
#      one advance each);
#   2. GET /v1/noc/rollouts with 100 rollouts of 100 targets each: the median
#      time of 20 requests one after another, and the statements per request
#      (transactions committed in the database during them, divided by 20:
#      every statement of the pool runs as its own transaction).
# The rows are written straight into the database and removed afterwards.

ro_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
ro_base="http://127.0.0.1:$noc"
ro_token="bench-releases-$RANDOM$RANDOM$RANDOM"
ro_cluster=c0000000-0000-0000-0000-00000000a110
ro_release=c0000000-0000-0000-0000-00000000a111
ro_dc=00000000-0000-0000-0000-000000000001

ro_psql -v token="$ro_token" -v cluster="$ro_cluster" -v release="$ro_release" -v dc="$ro_dc" >/dev/null <<'EOF_SQL'
INSERT INTO noc_service_tokens (id, name, token_hash, role)
VALUES (gen_random_uuid(), 'bench-releases', sha256(convert_to(:'token', 'UTF8')), 'releases');
INSERT INTO clusters (id, datacenter_id, slug, status) VALUES (:'cluster', :'dc', 'bench-rollouts', 'active');
INSERT INTO nodes (id, hostname, status, cluster_id, version_observed)
SELECT md5('bench-rollout-host-' || g)::uuid, 'bench-rollout-host-' || g, 'ready', :'cluster', '1.0.' || (g % 7)
FROM generate_series(1, 1000) g;
INSERT INTO releases (id, version, component, sha256, bytes, artifact_uri, signing_key_id, signature)
VALUES (:'release', 'bench-9.9.9', 'node-agent', repeat('a', 64), 1024, 'https://bench/artifact', 'bench',
        repeat('b', 128));
ANALYZE nodes;
EOF_SQL

ro_call() {  # METHOD PATH [BODY]: prints "<status> <seconds>"
  curl -sS -o "$dir/rollouts-answer.json" -w '%{http_code} %{time_total}\n' -X "$1" \
    -H "Authorization: Bearer $ro_token" -H 'Content-Type: application/json' ${3:+--data "$3"} "$ro_base$2"
}
ro_median() { sort -n | awk '{v[NR] = $1} END {if (NR == 0) print 0; else print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

# ---- 1. advances of 1,000 hosts ----
: >"$dir/rollouts-advance.txt"
ro_bad=0
for _ in $(seq 10); do
  read -r ro_code _ < <(ro_call POST /v1/noc/rollouts \
    "{\"release_id\":\"$ro_release\",\"datacenter_id\":\"$ro_dc\",\"cluster_ids\":[\"$ro_cluster\"],\"batch_size\":1000}")
  [ "$ro_code" = 201 ] || { ro_bad=$((ro_bad + 1)); continue; }
  ro_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$dir/rollouts-answer.json")
  read -r ro_code ro_secs < <(ro_call POST "/v1/noc/rollouts/$ro_id/advance")
  ro_issued=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("issued", 0))' "$dir/rollouts-answer.json")
  if [ "$ro_code" = 200 ] && [ "$ro_issued" = 1000 ]; then echo "$ro_secs" >>"$dir/rollouts-advance.txt"; else ro_bad=$((ro_bad + 1)); fi
done
ro_adv_med=$(ro_median <"$dir/rollouts-advance.txt")
ro_adv_min=$(sort -n "$dir/rollouts-advance.txt" | head -n 1)
ro_adv_max=$(sort -n "$dir/rollouts-advance.txt" | tail -n 1)
ro_psql -c "DELETE FROM tasks WHERE rollout_id IN (SELECT id FROM rollouts WHERE release_id = '$ro_release');
            DELETE FROM rollouts WHERE release_id = '$ro_release';" >/dev/null

echo "Rollout advance issuing one batch of 1,000 hosts (10 rollouts, one advance each)"
echo "  median $(awk -v s="$ro_adv_med" 'BEGIN {printf "%.1f", s * 1000}') ms per advance" \
  "(min $(awk -v s="${ro_adv_min:-0}" 'BEGIN {printf "%.1f", s * 1000}'), max $(awk -v s="${ro_adv_max:-0}" 'BEGIN {printf "%.1f", s * 1000}')), $ro_bad failed"

# ---- 2. the list of 100 rollouts of 100 targets ----
ro_psql -v release="$ro_release" -v dc="$ro_dc" >/dev/null <<'EOF_SQL'
INSERT INTO rollouts (id, release_id, datacenter_id, strategy, state, targets, progress, created_at)
SELECT gen_random_uuid(), :'release', :'dc',
       '{"batch_size":10,"canary_count":0,"component":"node-agent","version":"bench-9.9.9"}', 'rolling', t.ids,
       jsonb_build_object('targets', t.ids, 'done', '[]'::jsonb, 'failed', '[]'::jsonb, 'pending', t.ids,
                          'batches', 0),
       now() - r * interval '1 second'
FROM generate_series(0, 99) r,
LATERAL (SELECT jsonb_agg(md5('bench-rollout-host-' || (1 + (r * 100 + h) % 1000))::uuid::text) AS ids
         FROM generate_series(0, 99) h) t;
ANALYZE rollouts;
EOF_SQL
ro_commits() { ro_psql -c "SELECT pg_stat_force_next_flush(); SELECT xact_commit FROM pg_stat_database WHERE datname = 'postgres'" | tail -n 1; }
read -r ro_code _ < <(ro_call GET /v1/noc/rollouts)  # warm: statements prepared
ro_list_n=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$dir/rollouts-answer.json")
ro_list_bytes=$(wc -c <"$dir/rollouts-answer.json")
c0=$(ro_commits)
: >"$dir/rollouts-list.txt"
for _ in $(seq 20); do
  read -r ro_code ro_secs < <(ro_call GET /v1/noc/rollouts)
  [ "$ro_code" = 200 ] && echo "$ro_secs" >>"$dir/rollouts-list.txt"
done
c1=$(ro_commits)
ro_list_med=$(ro_median <"$dir/rollouts-list.txt")
# Two of the counted transactions are the two readings of the counter itself.
ro_per_req=$(awk -v d=$((c1 - c0 - 2)) 'BEGIN {printf "%.1f", d / 20}')

ro_psql -v release="$ro_release" -v cluster="$ro_cluster" >/dev/null <<'EOF_SQL'
DELETE FROM rollouts WHERE release_id = :'release';
DELETE FROM nodes WHERE cluster_id = :'cluster';
DELETE FROM clusters WHERE id = :'cluster';
DELETE FROM releases WHERE id = :'release';
DELETE FROM noc_service_tokens WHERE name = 'bench-releases';
EOF_SQL

echo
echo "Rollout list: 100 rollouts of 100 targets each ($ro_list_n listed, $ro_list_bytes bytes)"
echo "  median $(awk -v s="$ro_list_med" 'BEGIN {printf "%.1f", s * 1000}') ms per request (20 requests);" \
  "$ro_per_req statements per request"
