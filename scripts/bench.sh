#!/usr/bin/env bash
# Throughput of the two cheapest routes, "/version" (no database) and
# "/healthz" (one pooled ping), through the real binary against a throwaway
# PostgreSQL cluster: 64 keep-alive connections for 10 s each with wrk.
#   bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)

if ! command -v wrk >/dev/null; then
  echo "installing wrk"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq wrk >/dev/null 2>&1 || {
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq wrk >/dev/null
  }
fi

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quorvel-api -j "$(nproc)" >/dev/null
bin=$(cd "$build" && pwd)/quorvel-api

dir=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
# A directory of its own: as root the cluster is handed to the postgres user.
pgdir=$(mktemp -d /tmp/quorvel-bench-pg.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  "$root/scripts/pg-cluster.sh" stop "$pgdir"
  rm -rf "$dir" "$pgdir"
}
trap cleanup EXIT

pg_port=$("$root/scripts/free-port.sh")
"$root/scripts/pg-cluster.sh" start "$pgdir" "$pg_port"

public=$("$root/scripts/free-port.sh")
internal=$("$root/scripts/free-port.sh")
noc=$("$root/scripts/free-port.sh")
DATABASE_URL="host=127.0.0.1 port=$pg_port user=postgres dbname=postgres" \
  HTTP_BIND="127.0.0.1:$public" INTERNAL_BIND="127.0.0.1:$internal" NOC_BIND="127.0.0.1:$noc" \
  "$bin" >"$dir/server.out" 2>"$dir/server.err" &
server_pid=$!

base="http://127.0.0.1:$public"
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$base/healthz" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$dir/server.out" "$dir/server.err" >&2; exit 1; }
  sleep 0.1
done
curl -fsS -o /dev/null "$base/healthz" || { echo "server not healthy" >&2; cat "$dir/server.err" >&2; exit 1; }

printf '%-10s %14s %12s\n' route "requests/s" "p99"
for route in /version /healthz; do
  out=$(wrk -t4 -c64 -d10s --latency "$base$route")
  echo "$out" >"$dir/wrk${route//\//-}.txt"
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-10s %14s %12s\n' "$route" "$rps" "$p99"
  # A fast stream of errors is no result: say so next to the figure.
  grep -E 'Non-2xx|Socket errors' <<<"$out" | sed 's/^ */           ! /' || true
done
