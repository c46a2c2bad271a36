# Backups, sourced by scripts/bench.sh against its server:
#   1. a node's download of a 256 MiB cache snapshot (GET
#      /agent/cache-backups/{name}): MB/s, and the server's peak RSS growth
#      while it streams (the file must not be held in memory);
#   2. /version's p99 while four manual database backups run, each a real
#      pg_dump of a PostgreSQL "VM" on 127.0.78.1:5432 (the jobs' child
#      programs hold no thread of the server).
# Rows are written straight into the server's database.

bk_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
bk_key="bench-backups-$RANDOM$RANDOM$RANDOM"
bk_node_token="bench-backups-node-$RANDOM$RANDOM$RANDOM"
bk_vm=127.0.78.1
bk_vmdir=$(mktemp -d /tmp/quorvel-bench-vm.XXXXXX)
chmod 755 "$bk_vmdir"
bk_cleanup() { "$root/scripts/pg-cluster.sh" stop "$bk_vmdir"; rm -rf "$bk_vmdir"; }
trap 'bk_cleanup; cleanup' EXIT

# ---- 1. the download ----
mkdir -p "$dir/backups-server/cache"
bk_name="b0000000-0000-0000-0000-0000000bac00-20260101-000000.000000000.rdb"
{ printf 'REDIS0011'; head -c $((256 * 1024 * 1024 - 9)) /dev/urandom; } >"$dir/backups-server/cache/$bk_name"
bk_psql -v token="$bk_node_token" >/dev/null <<'EOF_SQL'
INSERT INTO nodes (id, hostname, status, token_hash, last_seen_at)
VALUES ('b0000000-0000-0000-0000-0000000bac01', 'bench-backups-node', 'ready',
        sha256(convert_to(:'token', 'UTF8')), now());
EOF_SQL
bk_rss0=$(rss_kib "$server_pid")
echo "$bk_rss0" >"$dir/bk-rss-peak"
(
  peak=$bk_rss0
  while :; do
    r=$(rss_kib "$server_pid" 2>/dev/null || echo 0)
    if [ "${r:-0}" -gt "$peak" ]; then peak=$r; echo "$peak" >"$dir/bk-rss-peak"; fi
    sleep 0.05
  done
) &
bk_sampler=$!
bg_pids+=("$bk_sampler")
bk_speed=$(timeout 120 curl -sS -o /dev/null -w '%{speed_download} %{size_download} %{http_code}' \
  -H "Authorization: Bearer $bk_node_token" "http://127.0.0.1:$internal/agent/cache-backups/$bk_name")
kill "$bk_sampler" 2>/dev/null || true
read -r bk_bps bk_size bk_code <<<"$bk_speed"
bk_peak=$(cat "$dir/bk-rss-peak")
rm -f "$dir/backups-server/cache/$bk_name"

# ---- 2. /version during four backups ----
"$root/scripts/pg-cluster.sh" start "$bk_vmdir" 5432 "$bk_vm"
"$pgbin/psql" -h "$bk_vmdir" -p 5432 -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 >/dev/null <<'EOF_SQL'
CREATE ROLE bench LOGIN PASSWORD 'bench-vm-password';
CREATE DATABASE bench OWNER bench;
EOF_SQL
"$pgbin/psql" -h "$bk_vmdir" -p 5432 -U bench -d bench -qAt -v ON_ERROR_STOP=1 >/dev/null <<'EOF_SQL'
CREATE TABLE t AS SELECT g AS id, md5(g::text) AS v FROM generate_series(1, 2000000) g;
EOF_SQL
bk_psql -v key="$bk_key" -v vm="$bk_vm" >/dev/null <<'EOF_SQL'
INSERT INTO tenants (id, name, slug, api_key_hash)
VALUES ('b0000000-0000-0000-0000-0000000bac03', 'Bench backups', 'bench-backups', sha256(convert_to(:'key', 'UTF8')));
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_database)
VALUES ('b0000000-0000-0000-0000-0000000bac04', 'b0000000-0000-0000-0000-0000000bac03', 'db-bench', 'db-bench',
        'postgres:16', 5432, true);
INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, db_user, db_password, db_name,
                       vm_ip)
VALUES ('b0000000-0000-0000-0000-0000000bac05', 'b0000000-0000-0000-0000-0000000bac03',
        'b0000000-0000-0000-0000-0000000bac04', 'bench', '16', 'postgres:16', 1024, 'running', 'bench',
        'bench-vm-password', 'bench', :'vm');
EOF_SQL
for _ in 1 2 3 4; do
  curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $bk_key" \
    "http://127.0.0.1:$public/v1/databases/b0000000-0000-0000-0000-0000000bac05/backup"
done
run_wrk backups-version "http://127.0.0.1:$public/version"
bk_p99=$W_p99
bk_done=$(grep -c '"msg":"manual backup complete"' "$dir/server.out" || true)
# The jobs end with the server; wait a little for the rest to be counted.
for _ in $(seq 300); do
  [ "$(grep -c '"msg":"manual backup complete"' "$dir/server.out" || true)" -ge 4 ] && break
  sleep 0.2
done
bk_done_after=$(grep -c '"msg":"manual backup complete"' "$dir/server.out" || true)

echo "GET /agent/cache-backups/{name}: one 256 MiB snapshot (HTTP $bk_code, $bk_size bytes)"
echo "  $(awk -v b="$bk_bps" 'BEGIN {printf "%.1f", b / 1e6}') MB/s; server RSS $(mib "$bk_rss0") -> peak" \
  "$(mib "$bk_peak") MiB (+$(mib $((bk_peak - bk_rss0))) MiB)"
echo "GET /version during four manual database backups (pg_dump of 2M rows each)"
echo "  p99 $(ms "$bk_p99") ms, $W_rps req/s; backups done during the run: $bk_done, in all: $bk_done_after of 4"
