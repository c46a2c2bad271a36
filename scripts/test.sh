#!/usr/bin/env bash
# Runs every test through CTest against a throwaway PostgreSQL cluster that
# lives only as long as this script.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/quorvel-test-pg.XXXXXX)
port=$("$root/scripts/free-port.sh")
cleanup() { "$root/scripts/pg-cluster.sh" stop "$dir"; rm -rf "$dir"; }
trap cleanup EXIT
"$root/scripts/pg-cluster.sh" start "$dir" "$port"
export QUORVEL_TEST_PG="host=127.0.0.1 port=$port user=postgres dbname=postgres"
cd "$build"
ctest --output-on-failure -j "${TEST_JOBS:-$(nproc)}" --timeout 600 "${@:2}"
