# The tenant console's "Métricas" section: time from opening it to its
# first render with data, for a tenant with 50 applications of 60 traffic
# samples each (and one VM each with 60 samples), in headless Chromium.
# Sourced by scripts/bench.sh ($base, $dir, $pgbin, $pg_port, $root); the
# browser side is console_metrics.mjs beside this file.
cm_chromium=${QUORVEL_CHROMIUM:-/usr/bin/chromium}
cm_playwright="$root/internal/panel/web/node_modules/playwright-core"
if ! command -v node >/dev/null || [ ! -x "$cm_chromium" ] || [ ! -d "$cm_playwright" ]; then
  echo "Métricas first render: skipped (needs node, $cm_chromium and the console's npm packages: build first)"
else
  curl -fsS -X POST -H 'Content-Type: application/json' \
    --data "{\"name\":\"Metrics Bench\",\"email\":\"metrics-bench-$RANDOM@example.com\",\"password\":\"bench password $RANDOM$RANDOM\"}" \
    "$base/v1/signup" >"$dir/metrics-signup.json"
  cm_key=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["api_key"])' <"$dir/metrics-signup.json")
  cm_tenant=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <"$dir/metrics-signup.json")
  # Samples as the collector writes them: ten seconds apart, the newest now.
  "$pgbin/psql" -q -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -v ON_ERROR_STOP=1 -v tenant="$cm_tenant" \
    >"$dir/metrics-seed.txt" 2>&1 <<'EOF_SQL' || { cat "$dir/metrics-seed.txt" >&2; exit 1; }
INSERT INTO apps (id, tenant_id, name, slug, image)
SELECT gen_random_uuid(), :'tenant', 'Metrics ' || i, 'metrics-' || i, 'nginx:1.27' FROM generate_series(1, 50) i;
INSERT INTO app_metrics (app_id, ts, requests, errors)
SELECT a.id, now() - make_interval(secs => 10 * (59 - s)), 1000 * s * (1 + length(a.slug) % 7), s / 3
FROM apps a, generate_series(0, 59) s WHERE a.tenant_id = :'tenant';
INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_id, vm_ip)
SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running', 'vm-' || a.slug, '127.0.0.9' FROM apps a WHERE a.tenant_id = :'tenant';
INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, cpu_pct, mem_used_mib, disk_used_pct, block_read, block_write, net_rx, net_tx)
SELECT 'vm-' || a.slug, now() - make_interval(secs => 10 * (59 - s)), 2, 1024, (s * 7) % 100, 300, 20, s * 4096, s * 2048, s * 8192, s * 1024
FROM apps a, generate_series(0, 59) s WHERE a.tenant_id = :'tenant';
ANALYZE app_metrics;
ANALYZE vm_metrics;
EOF_SQL
  timeout 300 node "$root/scripts/bench.d/console_metrics.mjs" "$base" "$cm_key" "$cm_chromium" >"$dir/metrics-bench.txt" 2>&1 \
    || { echo "Métricas first render: the browser run failed:" >&2; cat "$dir/metrics-bench.txt" >&2; exit 1; }
  cat "$dir/metrics-bench.txt"
fi
