# Node-agent secrets feed, sourced by scripts/bench.sh against its server:
# GET /agent/secrets for an application with 10 secret references, whose
# values come from FakeBao running as a process of its own, over 16
# connections: requests/s and p99. Every request reads the application's
# row and its secrets' rows, asks the pool's health and reads 10 values.
# The rows are written straight into the server's database, as the API,
# registration and the worker program would have written them.

as_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
as_token="bench-feed-$RANDOM$RANDOM$RANDOM"
as_tenant=c0000000-0000-0000-0000-00000000f001
as_deployment=c0000000-0000-0000-0000-00000000f005
build_target fake-bao -j 3
"$build/tests/fake-bao" "$as_token" 0 >"$dir/as-bao.out" 2>"$dir/as-bao.err" &
as_bao=$!
bg_pids+=("$as_bao")
for _ in $(seq 100); do [ -s "$dir/as-bao.out" ] && break; sleep 0.1; done
as_port=$(head -n1 "$dir/as-bao.out")
[ -n "$as_port" ] || { echo "fake-bao did not start" >&2; cat "$dir/as-bao.err" >&2; exit 1; }

# A pool left running by an earlier case, whose FakeBao is gone, would be
# dialled first on every request: only this case's pool runs.
as_psql -v port="$as_port" -v token="$as_token" -v tenant="$as_tenant" -v deployment="$as_deployment" \
  >/dev/null <<'EOF_SQL'
UPDATE secrets_pools SET status = 'deleted' WHERE status = 'running';
INSERT INTO tenants (id, name, slug, api_key_hash)
VALUES ('00000000-0000-0000-0000-000000000001', 'Platform', 'platform', ''::bytea) ON CONFLICT (id) DO NOTHING;
INSERT INTO nodes (id, hostname, status, token_hash, ip, cluster_id, last_seen_at)
VALUES ('c0000000-0000-0000-0000-00000000f002', 'bench-feed-node', 'ready',
        sha256(convert_to('bench-feed-node', 'UTF8')), '127.0.0.1', '00000000-0000-0000-0000-000000000002', now());
INSERT INTO apps (id, tenant_id, name, slug, image, port, is_secrets)
VALUES ('c0000000-0000-0000-0000-00000000f003', '00000000-0000-0000-0000-000000000001', 'secrets-feed-bench',
        'secrets-feed-bench', 'openbao', 8200, true);
INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_ip)
VALUES ('c0000000-0000-0000-0000-00000000f004', 'c0000000-0000-0000-0000-00000000f003',
        '00000000-0000-0000-0000-000000000001', 'openbao', 'running', 'c0000000-0000-0000-0000-00000000f002',
        '10.240.1.10');
INSERT INTO secrets_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, deployment_id, vm_ip,
                           port, token, kek_id)
VALUES ('c0000000-0000-0000-0000-00000000f00a', 'c0000000-0000-0000-0000-00000000f003',
        '00000000-0000-0000-0000-000000000001', 'bench-feed', '2', 'openbao', 1024, 'running',
        'c0000000-0000-0000-0000-00000000f004', '10.240.1.10', :'port', :'token', '');
-- The tenant, its ten secrets and an application naming them, deployed on
-- the node, whose boot task the node has claimed.
INSERT INTO tenants (id, name, slug, api_key_hash)
VALUES (:'tenant', 'Bench feed', 'bench-feed', sha256(convert_to('bench-feed-key', 'UTF8')));
INSERT INTO secrets (id, tenant_id, slug, path, status)
SELECT gen_random_uuid(), :'tenant', 's' || g, 'secret/bench-feed/s' || g, 'ready' FROM generate_series(1, 10) g;
INSERT INTO apps (id, tenant_id, name, slug, image, port, secrets)
SELECT 'c0000000-0000-0000-0000-00000000f006', :'tenant', 'web', 'web', 'nginx:1', 80,
       jsonb_agg(jsonb_build_object('slug', 's' || g, 'env', 'SECRET_' || g) ORDER BY g)
FROM generate_series(1, 10) g;
INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id)
VALUES (:'deployment', 'c0000000-0000-0000-0000-00000000f006', :'tenant', 'nginx:1', 'booting',
        'c0000000-0000-0000-0000-00000000f002');
INSERT INTO tasks (id, node_id, deployment_id, type, payload, status)
VALUES (gen_random_uuid(), 'c0000000-0000-0000-0000-00000000f002', :'deployment', 'boot_vm', '{}', 'claimed');
EOF_SQL
for g in $(seq 10); do
  curl -fsS -o /dev/null -X POST -H "X-Vault-Token: $as_token" -H 'Content-Type: application/json' \
    -d "{\"data\":{\"value\":\"bench-value-$g\"}}" "http://127.0.0.1:$as_port/v1/secret/data/bench-feed/s$g"
done

as_url="http://127.0.0.1:$internal/agent/secrets?tenant_id=$as_tenant&deployment_id=$as_deployment"
as_headers=(-H "Authorization: Bearer bench-feed-node" -H "X-Quorvel-Version: 1")
as_check=$(curl -sS "${as_headers[@]}" -w ' %{http_code}' "$as_url")
as_keys=$(sed -E 's/ [0-9]+$//' <<<"$as_check" | grep -o '"SECRET_[0-9]*"' | wc -l)
echo "GET /agent/secrets: 10 references read from FakeBao, 16 connections (a check answer: HTTP ${as_check##* }, $as_keys values)"
if [ "${as_check##* }" != 200 ] || [ "$as_keys" != 10 ]; then
  echo "  the feed does not serve the ten values: $as_check" >&2
else
  threads=4 conns=16 run_wrk agent-secrets "$as_url" "${as_headers[@]}"
  echo "  $W_rps requests/s, p99 $(ms "$W_p99") ms (non-2xx $W_non2xx, socket errors $W_sockerr)"
fi
kill "$as_bao" 2>/dev/null || true
