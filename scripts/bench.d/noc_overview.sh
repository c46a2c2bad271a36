# The operator console's overview: time from opening it to its first render
# with 20 datacenters and 200 attention items, in headless Chromium, the
# console loaded from the binary's operator listener. Sourced by
# scripts/bench.sh ($noc, $dir, $root); the browser side is
# noc_overview.mjs beside this file.
no_chromium=${QUORVEL_CHROMIUM:-/usr/bin/chromium}
no_playwright="$root/internal/nocpanel/web/node_modules/playwright-core"
if ! command -v node >/dev/null || [ ! -x "$no_chromium" ] || [ ! -d "$no_playwright" ]; then
  echo "Operator overview first render: skipped (needs node, $no_chromium and the console's npm packages: build first)"
else
  timeout 300 node "$root/scripts/bench.d/noc_overview.mjs" "http://127.0.0.1:$noc" "$no_chromium" >"$dir/noc-overview-bench.txt" 2>&1 \
    || { echo "Operator overview first render: the browser run failed:" >&2; cat "$dir/noc-overview-bench.txt" >&2; exit 1; }
  cat "$dir/noc-overview-bench.txt"
fi
