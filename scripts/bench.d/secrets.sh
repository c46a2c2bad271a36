# Secrets pools, sourced by scripts/bench.sh against its server: one backup
# (POST /admin/secretspool/{id}/backup) of a 512 MiB raft snapshot served by
# FakeBao as a process of its own: MiB/s, and the server's peak RSS growth
# while the snapshot streams to its file (it must not be held in memory).
# The pool row is written straight into the server's database.

sp_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
sp_size=$((512 * 1024 * 1024))
sp_token="bench-secrets-$RANDOM$RANDOM$RANDOM"
sp_pool=c0000000-0000-0000-0000-00000000b405
build_target fake-bao -j 3
"$build/tests/fake-bao" "$sp_token" "$sp_size" >"$dir/fake-bao.out" 2>"$dir/fake-bao.err" &
sp_bao=$!
bg_pids+=("$sp_bao")
for _ in $(seq 100); do [ -s "$dir/fake-bao.out" ] && break; sleep 0.1; done
sp_port=$(head -n1 "$dir/fake-bao.out")
[ -n "$sp_port" ] || { echo "fake-bao did not start" >&2; cat "$dir/fake-bao.err" >&2; exit 1; }

# A running pool on a node at 127.0.0.1 whose port is the FakeBao's; the
# token is stored plain, as written without an envelope.
sp_psql -v port="$sp_port" -v token="$sp_token" -v pool="$sp_pool" >/dev/null <<'EOF_SQL'
INSERT INTO tenants (id, name, slug, api_key_hash)
VALUES ('00000000-0000-0000-0000-000000000001', 'Platform', 'platform', ''::bytea) ON CONFLICT (id) DO NOTHING;
INSERT INTO nodes (id, hostname, status, token_hash, ip, last_seen_at)
VALUES ('c0000000-0000-0000-0000-00000000b401', 'bench-secrets-node', 'ready',
        sha256(convert_to('bench-secrets-node', 'UTF8')), '127.0.0.1', now());
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_secrets)
VALUES ('c0000000-0000-0000-0000-00000000b402', '00000000-0000-0000-0000-000000000001', 'secrets-bench',
        'secrets-bench', 'openbao', 8200, true);
INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_ip)
VALUES ('c0000000-0000-0000-0000-00000000b403', 'c0000000-0000-0000-0000-00000000b402',
        '00000000-0000-0000-0000-000000000001', 'openbao', 'running', 'c0000000-0000-0000-0000-00000000b401',
        '10.240.1.9');
INSERT INTO secrets_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, deployment_id, vm_ip,
                           port, token, kek_id)
VALUES (:'pool', 'c0000000-0000-0000-0000-00000000b402', '00000000-0000-0000-0000-000000000001', 'bench', '2',
        'openbao', 1024, 'running', 'c0000000-0000-0000-0000-00000000b403', '10.240.1.9', :'port', :'token', '');
EOF_SQL

sp_rss0=$(rss_kib "$server_pid")
echo "$sp_rss0" >"$dir/sp-rss-peak"
(
  peak=$sp_rss0
  while :; do
    r=$(rss_kib "$server_pid" 2>/dev/null || echo 0)
    if [ "${r:-0}" -gt "$peak" ]; then peak=$r; echo "$peak" >"$dir/sp-rss-peak"; fi
    sleep 0.05
  done
) &
sp_sampler=$!
bg_pids+=("$sp_sampler")
sp_result=$(timeout 120 curl -sS -o "$dir/sp-answer.json" -w '%{time_total} %{http_code}' -X POST \
  -H "Authorization: Bearer $gateway_token" "http://127.0.0.1:$public/admin/secretspool/$sp_pool/backup")
kill "$sp_sampler" 2>/dev/null || true
read -r sp_secs sp_code <<<"$sp_result"
sp_peak=$(cat "$dir/sp-rss-peak")
sp_bytes=$(stat -c %s "$backups"/secrets/bench-*.snap 2>/dev/null | head -n1 || echo 0)
kill "$sp_bao" 2>/dev/null || true
rm -f "$backups"/secrets/bench-*.snap

echo "POST /admin/secretspool/{id}/backup: one 512 MiB raft snapshot from FakeBao (HTTP $sp_code, file of ${sp_bytes:-0} bytes)"
echo "  $(awk -v b="$sp_size" -v t="$sp_secs" 'BEGIN {printf "%.1f", b / 1048576 / t}') MiB/s in ${sp_secs}s;" \
  "server RSS $(mib "$sp_rss0") -> peak $(mib "$sp_peak") MiB (+$(mib $((sp_peak - sp_rss0))) MiB)"
[ "$sp_code" = 200 ] || { echo "  answer: $(cat "$dir/sp-answer.json")"; }
