# Managed caches, sourced by scripts/bench.sh against its server:
#   1. the median time of a TLS cache creation on an empty certificates
#      directory (the authority is made first) and of a further one (the
#      authority exists; a key and certificate per row of the order);
#   2. cluster orders (six rows each) per second over 8 connections.
# The tenant, its cluster and two ready nodes are written straight into the
# server's database, in a cluster of their own.

cache_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
cache_key="bench-caches-$RANDOM$RANDOM$RANDOM"
cache_psql -v key="$cache_key" >"$dir/caches-seed.txt" 2>&1 <<'EOF_SQL' || { cat "$dir/caches-seed.txt" >&2; exit 1; }
INSERT INTO clusters (id, datacenter_id, slug, status)
SELECT 'b0000000-0000-0000-0000-0000000cac01', id, 'bench-caches', 'active' FROM datacenters WHERE slug = 'default';
INSERT INTO nodes (id, hostname, status, token_hash, cluster_id, last_seen_at)
VALUES ('b0000000-0000-0000-0000-0000000cac02', 'bench-caches-node-1', 'ready',
        sha256(convert_to('bench-caches-node-1', 'UTF8')), 'b0000000-0000-0000-0000-0000000cac01', now()),
       ('b0000000-0000-0000-0000-0000000cac04', 'bench-caches-node-2', 'ready',
        sha256(convert_to('bench-caches-node-2', 'UTF8')), 'b0000000-0000-0000-0000-0000000cac01', now());
INSERT INTO tenants (id, name, slug, api_key_hash)
VALUES ('b0000000-0000-0000-0000-0000000cac03', 'Bench caches', 'bench-caches',
        sha256(convert_to(:'key', 'UTF8')));
UPDATE projects SET cluster_id = 'b0000000-0000-0000-0000-0000000cac01'
WHERE tenant_id = 'b0000000-0000-0000-0000-0000000cac03';
EOF_SQL

cat >"$dir/caches-bench.py" <<'EOF'
# tls <port> <key> <certs dir> <n>: n standalone TLS creations on an emptied
#   certificates directory, then n more on the kept one; prints both medians
#   in ms and the count of 201 answers.
# cluster <port> <key> <n> <w>: n cluster orders from w workers, each on its
#   own keep-alive connection; prints the count of 201 answers, orders per
#   second, p99 ms, and the other answers by status.
import http.client, json, shutil, statistics, sys, threading, time

def order(c, key, body):
    c.request("POST", "/v1/caches", json.dumps(body), {"Authorization": "Bearer " + key,
                                                      "Content-Type": "application/json"})
    res = c.getresponse()
    res.read()
    return res.status

mode, port, key = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if mode == "tls":
    certs, n = sys.argv[4], int(sys.argv[5])
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    first, further, ok = [], [], 0
    for i in range(n):
        shutil.rmtree(certs, ignore_errors=True)
        started = time.monotonic()
        ok += order(c, key, {"slug": f"first-{i}", "version": "8", "size_mb": 256, "tier": "standalone",
                             "tls": True}) == 201
        first.append(time.monotonic() - started)
    for i in range(n):
        started = time.monotonic()
        ok += order(c, key, {"slug": f"further-{i}", "version": "8", "size_mb": 256, "tier": "standalone",
                             "tls": True}) == 201
        further.append(time.monotonic() - started)
    print(f"{statistics.median(first) * 1000:.1f}", f"{statistics.median(further) * 1000:.1f}", ok)
    sys.exit(0)

n, w = int(sys.argv[4]), int(sys.argv[5])
lock = threading.Lock()
next_i, latencies, others = [0], [], {}

def work():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while True:
        with lock:
            i = next_i[0]
            next_i[0] += 1
        if i >= n:
            break
        started = time.monotonic()
        try:
            status = order(c, key, {"slug": f"cl-{i}", "version": "8", "size_mb": 256, "tier": "cluster"})
        except OSError:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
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
timeout 300 python3 "$dir/caches-bench.py" tls "$public" "$cache_key" "$dir/certs" 9 >"$dir/caches-tls.txt" 2>&1 \
  || { echo "cache TLS creations:" >&2; cat "$dir/caches-tls.txt" >&2; exit 1; }
read -r cat_first cat_further cat_ok <"$dir/caches-tls.txt"
timeout 300 python3 "$dir/caches-bench.py" cluster "$public" "$cache_key" 100 8 >"$dir/caches-cluster.txt" 2>&1 \
  || { echo "cache cluster orders:" >&2; cat "$dir/caches-cluster.txt" >&2; exit 1; }
read -r cac_ok cac_rps cac_p99 cac_others <"$dir/caches-cluster.txt"
cac_rows=$(cache_psql -c "SELECT count(*) FROM caches WHERE tier = 'cluster' AND tenant_id = 'b0000000-0000-0000-0000-0000000cac03'")

echo "POST /v1/caches with TLS (standalone, 9 each, one connection)"
echo "  median on an empty certificates directory: $cat_first ms; with the authority in place: $cat_further ms" \
  "($cat_ok of 18 created)"
echo "POST /v1/caches tier cluster: 100 orders over 8 connections, two ready nodes"
echo "  created: $cac_ok ($cac_rows rows), $cac_rps orders/s, p99 $cac_p99 ms; other answers: $cac_others"
