# Managed databases, sourced by scripts/bench.sh against its server:
#   1. 200 creations (POST /v1/databases) over 16 connections against one
#      ready node: creations per second and p99 latency (the port choice is
#      serialised, the rest of a creation is not);
#   2. the median of GET /v1/databases for a tenant with 500 databases.
# The tenant, its cluster and the node are written straight into the
# server's database; the tenant's default project is the only one in that
# cluster, so no other case's nodes take part.

db_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
db_key="bench-databases-$RANDOM$RANDOM$RANDOM"
db_psql -v key="$db_key" >"$dir/databases-seed.txt" 2>&1 <<'EOF_SQL' || { cat "$dir/databases-seed.txt" >&2; exit 1; }
INSERT INTO clusters (id, datacenter_id, slug, status)
SELECT 'b0000000-0000-0000-0000-00000000db01', id, 'bench-databases', 'active' FROM datacenters WHERE slug = 'default';
INSERT INTO nodes (id, hostname, status, token_hash, cluster_id, last_seen_at)
VALUES ('b0000000-0000-0000-0000-00000000db02', 'bench-databases-node', 'ready',
        sha256(convert_to('bench-databases-node', 'UTF8')), 'b0000000-0000-0000-0000-00000000db01', now());
INSERT INTO tenants (id, name, slug, api_key_hash)
VALUES ('b0000000-0000-0000-0000-00000000db03', 'Bench databases', 'bench-databases',
        sha256(convert_to(:'key', 'UTF8')));
UPDATE projects SET cluster_id = 'b0000000-0000-0000-0000-00000000db01'
WHERE tenant_id = 'b0000000-0000-0000-0000-00000000db03';
EOF_SQL

cat >"$dir/databases-create.py" <<'EOF'
# n creations from w workers, each on its own keep-alive connection; prints
# the count of 201 answers, creations per second, p99 ms, and the other
# answers by status.
import http.client, json, sys, threading, time

port, key, n, w = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lock = threading.Lock()
next_i, latencies, others = [0], [], {}

def work():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    while True:
        with lock:
            i = next_i[0]
            next_i[0] += 1
        if i >= n:
            break
        body = json.dumps({"slug": f"bench-{i}", "version": "16", "size_mb": 1024})
        started = time.monotonic()
        try:
            c.request("POST", "/v1/databases", body, {"Authorization": "Bearer " + key,
                                                      "Content-Type": "application/json"})
            res = c.getresponse()
            res.read()
            status = res.status
        except OSError:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            status = "error"
        elapsed = time.monotonic() - started
        with lock:
            if status == 201:
                latencies.append(elapsed)
            else:
                others[str(status)] = others.get(str(status), 0) + 1

started = time.monotonic()
threads = [threading.Thread(target=work) for _ in range(w)]
for t in threads: t.start()
for t in threads: t.join()
total = time.monotonic() - started
latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000 if latencies else 0
print(len(latencies), f"{len(latencies) / total:.1f}", f"{p99:.1f}",
      " ".join(f"{k}:{v}" for k, v in sorted(others.items())) or "-")
EOF
timeout 120 python3 "$dir/databases-create.py" "$public" "$db_key" 200 16 >"$dir/databases-create.txt" 2>&1 \
  || { echo "database creations:" >&2; cat "$dir/databases-create.txt" >&2; exit 1; }
read -r dbc_ok dbc_rps dbc_p99 dbc_others <"$dir/databases-create.txt"
dbc_ports=$(db_psql -c "SELECT count(DISTINCT port) FROM databases WHERE tenant_id = 'b0000000-0000-0000-0000-00000000db03'")

# 300 more databases, as creations would have left them, for 500 in all.
db_psql >"$dir/databases-seed2.txt" 2>&1 <<'EOF_SQL' || { cat "$dir/databases-seed2.txt" >&2; exit 1; }
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_database)
SELECT md5('bench-db-app-' || i)::uuid, 'b0000000-0000-0000-0000-00000000db03', 'db-seed-' || i, 'db-seed-' || i,
       'docker.io/library/postgres:16', 5432, true
FROM generate_series(1, 300) i;
INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, db_user, db_password, db_name, port,
                       kek_id, cluster_id)
SELECT gen_random_uuid(), 'b0000000-0000-0000-0000-00000000db03', md5('bench-db-app-' || i)::uuid, 'seed-' || i, '16',
       'docker.io/library/postgres:16', 1024, 'quorvel', md5(i::text), 'seed-' || i, 40000 + i, '',
       'b0000000-0000-0000-0000-00000000db01'
FROM generate_series(1, 300) i;
ANALYZE databases;
EOF_SQL
dbl_count=$(curl -fsS -H "Authorization: Bearer $db_key" "$base/v1/databases" \
  | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
threads=2 conns=8 run_wrk databases-list "$base/v1/databases" -H "Authorization: Bearer $db_key"
dbl_line=$(grep '^BENCH ' "$dir/wrk-databases-list.txt")
dbl_p50=$(sed -E 's/.* p50_us=([^ ]+).*/\1/' <<<"$dbl_line")

echo "POST /v1/databases: 200 creations over 16 connections, one ready node"
echo "  created: $dbc_ok ($dbc_ports distinct ports), $dbc_rps creations/s, p99 $dbc_p99 ms; other answers: $dbc_others"
echo "GET /v1/databases for a tenant with $dbl_count databases (2 threads, 8 connections, ${secs}s)"
echo "  $W_rps requests/s, median $(ms "$dbl_p50") ms, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx," \
  "socket errors $W_sockerr"
