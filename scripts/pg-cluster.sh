#!/usr/bin/env bash
# Starts or stops a PostgreSQL 15 cluster in a directory of its own, bound to
# 127.0.0.1 on the given port. initdb refuses to run as root, so as root the
# cluster belongs to the `postgres` user.
#   pg-cluster.sh start DIR PORT
#   pg-cluster.sh stop DIR
set -euo pipefail
PGBIN=/usr/lib/postgresql/15/bin
cmd=$1 dir=$2
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    su postgres -s /bin/bash -c "$*"
  else
    bash -c "$*"
  fi
}
case "$cmd" in
  start)
    port=$3
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$PGBIN/initdb -D '$dir/data' -A trust -U postgres -E UTF8 --no-sync >'$dir/initdb.log' 2>&1" \
        || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    if ! as_owner "$PGBIN/pg_ctl -D '$dir/data' status" >/dev/null 2>&1; then
      as_owner "$PGBIN/pg_ctl -D '$dir/data' -w -t 60 -l '$dir/server.log' \
        -o \"-p $port -k '$dir' -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300\" start" >/dev/null \
        || { tail -n 30 "$dir/server.log" >&2; exit 1; }
    fi
    ;;
  stop)
    as_owner "$PGBIN/pg_ctl -D '$dir/data' -m immediate stop" >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start DIR PORT | stop DIR" >&2
    exit 2
    ;;
esac
