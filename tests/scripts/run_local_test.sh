#!/usr/bin/env bash
# scripts/run-local.sh against throwaway clusters on free ports, with a stub in
# place of the server that prints the DATABASE_URL it was given. Never touches
# port 5432 nor the real development cluster. Needs root: the foreign server
# is administered as the `postgres` system user through peer authentication.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
PGBIN=/usr/lib/postgresql/15/bin
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root"
  exit 77
fi

work=$(mktemp -d /tmp/run-local-test.XXXXXX)
chmod 755 "$work"
foreign=$work/foreign
cleanup() {
  "$root/scripts/pg-cluster.sh" stop "$work/own"
  runuser -u postgres -- "$PGBIN/pg_ctl" -D "$foreign/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
expect() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
contains() { [[ $1 == *"$2"* ]]; }
lacks() { [[ $1 != *"$2"* ]]; }
one_line_naming_setting() { [ "$(wc -l <<<"$1")" -eq 1 ] && contains "$1" DATABASE_URL; }

stub=$work/stub.sh
cat >"$stub" <<'STUB'
#!/bin/sh
printf '%s\n' "$DATABASE_URL"
STUB
chmod +x "$stub"

# run PORT DIR SOCKET [VAR=VALUE...]: the script's stdout in $out, stderr in
# $err, exit status in $rc.
run() {
  local port=$1 dir=$2 socket=$3
  shift 3
  rc=0
  env -u DATABASE_URL QUORVEL_DEV_PG_PORT="$port" QUORVEL_DEV_PG="$dir" QUORVEL_DEV_PG_SOCKET="$socket" "$@" \
    "$root/scripts/run-local.sh" "$stub" >"$work/out" 2>"$work/err" || rc=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}
# The URL a run must hand over: the server's built-in default on its port.
default_url=$(sed -n 's/.*kDevDatabaseURL = "\(.*\)";.*/\1/p' "$root/internal/config/config.h")
[ -n "$default_url" ] || { echo "kDevDatabaseURL not found in internal/config/config.h" >&2; exit 1; }
password=${default_url#*://*:}
password=${password%%@*}
expected_url() { echo "${default_url/:5432\//:$1/}"; }
# What the server sees when it logs in with that URL.
login() { psql -X -w -At "$1" -c "SELECT current_user || '/' || current_database() || '/' || current_setting('server_encoding')" 2>&1; }
# succeeded PORT WHERE: the run handed over a URL that works, and said so.
succeeded() {
  local port=$1 where=$2
  expect "$where: exit status 0 (got $rc: $err)" [ "$rc" -eq 0 ]
  expect "$where: URL handed over (got '$out')" [ "$out" = "$(expected_url "$port")" ]
  expect "$where: logs in with the password over TCP (got '$(login "$out")')" \
    [ "$(login "$out")" = "quorvel/quorvel/UTF8" ]
  expect "$where: one line naming the database ('$err')" \
    contains "$err" "using database quorvel on host localhost port $port ($where"
  expect "$where: password kept out of the output" lacks "$err" "$password"
}

# --- Our own cluster: started durable, reused, restarted with its data. ---
own=$work/own
own_port=$("$root/scripts/free-port.sh")
own_sql() { psql -X -w -At "host=$own port=$own_port user=postgres dbname=quorvel" -c "$1"; }
durability() { own_sql "SELECT string_agg(setting, ',' ORDER BY name) FROM pg_settings
                        WHERE name IN ('fsync', 'full_page_writes', 'synchronous_commit')"; }
own_pid() { head -n 1 "$own/data/postmaster.pid"; }

run "$own_port" "$own" "$work/none"
succeeded "$own_port" "our own cluster"
expect "fresh cluster is durable (got $(durability))" [ "$(durability)" = "on,on,on" ]
own_sql "CREATE TABLE kept (v text); INSERT INTO kept VALUES ('tenant')" >/dev/null
pid=$(own_pid)

run "$own_port" "$own" "$work/none"
succeeded "$own_port" "our own cluster"
expect "running cluster reused, not restarted" [ "$(own_pid)" = "$pid" ]

"$root/scripts/pg-cluster.sh" --durable stop "$own"
run "$own_port" "$own" "$work/none"
succeeded "$own_port" "our own cluster"
expect "stopped cluster started again with its data" [ "$(own_sql 'SELECT v FROM kept')" = "tenant" ]

# A cluster left running the way tests run theirs (fsync off) is made durable.
"$root/scripts/pg-cluster.sh" stop "$own"
"$root/scripts/pg-cluster.sh" start "$own" "$own_port"
expect "test-style start keeps fsync off" [ "$(own_sql 'SHOW fsync')" = "off" ]
run "$own_port" "$own" "$work/none"
succeeded "$own_port" "our own cluster"
expect "restarted durable (got $(durability))" [ "$(durability)" = "on,on,on" ]
expect "restarted with its data" [ "$(own_sql 'SELECT v FROM kept')" = "tenant" ]
"$root/scripts/pg-cluster.sh" --durable stop "$own"

# --- Another server on the port, as a distribution sets one up: peer ---
# authentication on the socket, passwords over TCP, C locale (SQL_ASCII).
foreign_port=$("$root/scripts/free-port.sh")
mkdir -p "$foreign"
chown postgres "$foreign"
runuser -u postgres -- "$PGBIN/initdb" -D "$foreign/data" -U postgres --locale=C \
  --auth-local=peer --auth-host=scram-sha-256 --no-sync >"$work/initdb.log" 2>&1 \
  || { cat "$work/initdb.log" >&2; exit 1; }
runuser -u postgres -- "$PGBIN/pg_ctl" -D "$foreign/data" -w -t 60 -l "$foreign/server.log" \
  -o "-p $foreign_port -k $foreign -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null

run "$foreign_port" "$work/unused" "$foreign"
succeeded "$foreign_port" "another PostgreSQL server"
expect "no cluster of our own made" [ ! -e "$work/unused" ]
# Our stopped cluster holding data is not silently set aside.
run "$foreign_port" "$own" "$foreign"
succeeded "$foreign_port" "another PostgreSQL server"
expect "says our cluster's data is not used (got '$err')" contains "$err" "not using the stopped cluster in $own"
expect "our stopped cluster left stopped" [ ! -e "$own/data/postmaster.pid" ]

# --- A server that lets us in neither way: one line naming DATABASE_URL, ---
# and the server is not started.
run "$foreign_port" "$work/unused" "$work/none"
expect "refused: exit status non-zero" [ "$rc" -ne 0 ]
expect "refused: server not started (got '$out')" [ -z "$out" ]
expect "refused: one line naming DATABASE_URL (got '$err')" one_line_naming_setting "$err"

# --- A DATABASE_URL set by the user is used as given; nothing is made. ---
free_port=$("$root/scripts/free-port.sh")
given=(
  # DATABASE_URL                                              | described as
  "postgres://app:s3cr%40t@db.example:6543/tenants?sslmode=require|database tenants on host db.example port 6543"
  "postgresql://app:s3cr%40t@[::1]/tenants|database tenants on host ::1 port 5432"
  "host=/run/pg port=7000 dbname=tenants user=app password='s3cr t'|database tenants on host /run/pg port 7000"
  "user=app password=s3cr%40t hostaddr=10.0.0.1|database app on host 10.0.0.1 port 5432"
)
for case in "${given[@]}"; do
  IFS='|' read -r url described <<<"$case"
  run "$free_port" "$work/unused" "$work/none" DATABASE_URL="$url"
  expect "$url: exit status 0 (got $rc: $err)" [ "$rc" -eq 0 ]
  expect "$url: passed on unchanged (got '$out')" [ "$out" = "$url" ]
  expect "$url: described (got '$err')" [ "$err" = "run-local: using $described (set by DATABASE_URL)" ]
  expect "$url: password kept out of the output" lacks "$err" "s3cr"
done
expect "no cluster of our own made" [ ! -e "$work/unused" ]
expect "nothing started on the port" [ "$(pg_isready -q -h localhost -p "$free_port"; echo $?)" -eq 2 ]

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "ok"
