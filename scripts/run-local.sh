#!/usr/bin/env bash
# Finds or makes the database of the default DATABASE_URL, then runs the
# server (or any given program) in the foreground with it.
#   run-local.sh BIN [ARGS...]
#
# A DATABASE_URL set by the user is used as given and nothing is created.
# Otherwise, asking whatever answers on the port:
#   - our own cluster (its socket is in our directory): reused;
#   - nothing: our own cluster is started there, durable;
#   - another PostgreSQL (a distribution's cluster started when it was
#     installed): the role and database are created in it, through the
#     superuser over TCP if it trusts us, else through its Unix socket by
#     peer authentication as the `postgres` system user.
# Overridable so tests can run this on throwaway clusters:
#   QUORVEL_DEV_PG_PORT    TCP port on localhost                (5432)
#   QUORVEL_DEV_PG         directory of our own cluster         (/var/tmp/quorvel-dev-pg)
#   QUORVEL_DEV_PG_SOCKET  socket directory of another server   (/var/run/postgresql)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BIN [ARGS...]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
port=${QUORVEL_DEV_PG_PORT:-5432}
dir=${QUORVEL_DEV_PG:-/var/tmp/quorvel-dev-pg}
socket=${QUORVEL_DEV_PG_SOCKET:-/var/run/postgresql}

# Must match kDevDatabaseURL in internal/config/config.h: on port 5432 the URL
# handed to the server is that default, character for character.
role=quorvel password=pw4Zetn database=quorvel
url="postgres://$role:$password@localhost:$port/$database"

say() { echo "run-local: $*" >&2; }
fail() { say "$*"; exit 1; }

percent_decode() { printf '%b' "${1//%/\\x}"; }

# Prints "database DB on host HOST port PORT" for a libpq connection string (URL or key/value
# form) without connecting and without its password.
describe_conninfo() {
  local s=$1 host='' hostaddr='' port='' db='' user='' query='' rest key value
  if [[ $s =~ ^postgres(ql)?:// ]]; then
    rest=${s#*://}
    if [[ $rest == *\?* ]]; then query=${rest#*\?}; rest=${rest%%\?*}; fi
    if [[ $rest == */* ]]; then db=$(percent_decode "${rest#*/}"); rest=${rest%%/*}; fi
    if [[ $rest == *@* ]]; then user=${rest%@*}; user=$(percent_decode "${user%%:*}"); rest=${rest##*@}; fi
    if [[ $rest =~ ^\[([^]]*)\](:(.*))?$ ]]; then
      host=${BASH_REMATCH[1]} port=${BASH_REMATCH[3]}
    else
      host=$(percent_decode "${rest%%:*}")
      [[ $rest == *:* ]] && port=${rest#*:}
    fi
    local pairs pair
    IFS='&' read -ra pairs <<<"$query"
    for pair in "${pairs[@]}"; do
      value=$(percent_decode "${pair#*=}")
      case $pair in
        host=*) host=$value ;;
        hostaddr=*) hostaddr=$value ;;
        port=*) port=$value ;;
        dbname=*) db=$value ;;
        user=*) user=$value ;;
      esac
    done
  else
    local re="^[[:space:]]*([A-Za-z_]+)[[:space:]]*=[[:space:]]*('([^'\\\\]|\\\\.)*'|[^[:space:]]*)(.*)$"
    rest=$s
    while [[ $rest =~ $re ]]; do
      key=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]} rest=${BASH_REMATCH[4]}
      if [[ $value == \'* ]]; then
        value=${value:1:${#value}-2}
        value=$(sed -E 's/\\(.)/\1/g' <<<"$value")
      fi
      case $key in
        host) host=$value ;;
        hostaddr) hostaddr=$value ;;
        port) port=$value ;;
        dbname) db=$value ;;
        user) user=$value ;;
      esac
    done
  fi
  host=${host:-$hostaddr}
  if [ -n "$host" ]; then host="host $host"; else host="the default socket"; fi
  echo "database ${db:-${user:-$(id -un)}} on $host port ${port:-5432}"
}

if [ -n "${DATABASE_URL:-}" ]; then
  say "using $(describe_conninfo "$DATABASE_URL") (set by DATABASE_URL)"
  exec "$@"
fi

tcp_admin="host=localhost port=$port user=postgres dbname=postgres connect_timeout=5"
own_admin="host=$dir port=$port user=postgres dbname=postgres connect_timeout=5"
peer_admin="host=$socket port=$port user=postgres dbname=postgres connect_timeout=5"

# Peer authentication maps the system user onto the database role of the
# same name, so the socket is tried as the system user `postgres` (from /,
# as that user may not enter the current directory).
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  elif [ "$(id -un)" = postgres ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    (cd / && sudo -n -u postgres -- "$@")
  else
    return 1
  fi
}
admin_psql() {
  case $admin in
    own) psql -X -w -q -v ON_ERROR_STOP=1 "$own_admin" "$@" ;;
    tcp) psql -X -w -q -v ON_ERROR_STOP=1 "$tcp_admin" "$@" ;;
    peer) as_postgres psql -X -w -q -v ON_ERROR_STOP=1 "$peer_admin" "$@" ;;
  esac
}
probe() { admin=$1; admin_psql -c 'SELECT 1' >/dev/null 2>&1; }

# Our own cluster is the one whose socket lives in our directory: a server
# on the port that only looks alike is not taken for it.
own_answers() { pg_isready -q -h "$dir" -p "$port"; }
port_taken() {
  local rc=0
  pg_isready -q -h localhost -p "$port" || rc=$?
  [ "$rc" -ne 2 ]
}

if own_answers || ! port_taken; then
  # Also turns fsync back on for a cluster an older script started without.
  "$root/scripts/pg-cluster.sh" --durable start "$dir" "$port"
  own_answers || fail "the PostgreSQL cluster in $dir does not answer on port $port" \
    "(running on another port? stop it with: scripts/pg-cluster.sh --durable stop $dir)"
  admin=own where="our own cluster in $dir"
elif probe tcp; then
  where="another PostgreSQL server, set up as its superuser over TCP"
elif probe peer; then
  where="another PostgreSQL server, set up through its socket in $socket"
else
  fail "the PostgreSQL server on port $port lets in neither postgres over TCP nor the postgres" \
    "system user through $socket; set DATABASE_URL to a database the server may use"
fi

# A password, not trust, is what a distribution's cluster asks of TCP
# clients; the encoding is UTF8 whatever the server's locale is.
admin_psql >/dev/null <<SQL || fail "cannot create role $role and database $database on port $port"
SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', '$role', '$password')
WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$role') \gexec
SELECT format('CREATE DATABASE %I OWNER %I', '$database', '$role')
  || CASE WHEN pg_encoding_to_char(encoding) = 'UTF8' THEN ''
          ELSE ' TEMPLATE template0 ENCODING ''UTF8'' LOCALE ''C''' END
FROM pg_database
WHERE datname = 'template1' AND NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$database') \gexec
SQL
# The server logs in exactly so: try it here, where the cause can be named.
if ! err=$(psql -X -w -q "$url?connect_timeout=5" -c 'SELECT 1' 2>&1 >/dev/null); then
  fail "role $role cannot log in to database $database on localhost:$port with its password" \
    "(${err//$'\n'/ }); set DATABASE_URL to a database the server may use"
fi

if [ "$admin" != own ] && [ -f "$dir/data/PG_VERSION" ]; then
  # Otherwise the tenants kept there would seem to have vanished.
  say "not using the stopped cluster in $dir and its data: port $port belongs to another server"
fi
say "using database $database on host localhost port $port ($where)"
export DATABASE_URL=$url
exec "$@"
