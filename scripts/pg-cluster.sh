#!/usr/bin/env bash
# Starts or stops a PostgreSQL 15 cluster in a directory of its own, bound to
# 127.0.0.1 (or the given address) on the given port, its Unix socket in that
# directory. initdb refuses to run as root, so as root the cluster belongs to
# the `postgres` user.
#   pg-cluster.sh [--durable] start DIR PORT [LISTEN_ADDRESS]
# With a listen address the cluster stands in for a database VM: TCP logins
# need their password (scram-sha-256), the Unix socket stays open to all.
#   pg-cluster.sh [--durable] stop DIR
#   pg-cluster.sh restart DIR     (a fast restart with the same options, as an operator would)
# Without --durable the cluster is a throwaway one for tests: no fsync, and
# stop kills it without a checkpoint. With --durable it keeps PostgreSQL's
# own defaults for fsync, full_page_writes and synchronous_commit (a cluster
# someone keeps data in), and stop shuts it down cleanly.
set -euo pipefail
PGBIN=/usr/lib/postgresql/15/bin
durable=
if [ "${1:-}" = --durable ]; then durable=1; shift; fi
cmd=${1:-} dir=${2:-}
[ -z "$dir" ] || [[ $dir == /* ]] || dir=$PWD/$dir
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    # From /: the postgres user may not enter the caller's directory.
    (cd / && su postgres -s /bin/bash -c "$*")
  else
    bash -c "$*"
  fi
}
running() { as_owner "$PGBIN/pg_ctl -D '$dir/data' status" >/dev/null 2>&1; }
# postmaster.opts records the options of the server's last start.
last_start_without_fsync() { grep -q 'fsync=off' "$dir/data/postmaster.opts" 2>/dev/null; }
case "$cmd" in
  start)
    port=${3:?usage: $0 [--durable] start DIR PORT [LISTEN_ADDRESS]}
    listen=${4:-127.0.0.1}
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      nosync=--no-sync
      [ -n "$durable" ] && nosync=
      as_owner "$PGBIN/initdb -D '$dir/data' -A trust -U postgres -E UTF8 $nosync >'$dir/initdb.log' 2>&1" \
        || { cat "$dir/initdb.log" >&2; exit 1; }
      if [ -n "${4:-}" ]; then
        as_owner "printf 'local all all trust\\nhost all all 127.0.0.0/8 scram-sha-256\\n' >'$dir/data/pg_hba.conf'"
      fi
    fi
    if [ -n "$durable" ] && running && last_start_without_fsync; then
      # Left running without fsync by a test-style start: what it wrote may
      # still sit only in the page cache, so restart it the durable way.
      echo "restarting the PostgreSQL cluster in $dir with fsync on" >&2
      as_owner "$PGBIN/pg_ctl -D '$dir/data' -m fast -w -t 60 stop" >/dev/null
    fi
    if ! running; then
      if [ -n "$durable" ]; then
        # Files written while fsync was off reach the disk before the
        # cluster is trusted with anything again.
        if last_start_without_fsync; then
          as_owner "$PGBIN/initdb -D '$dir/data' --sync-only" >/dev/null
        fi
        opts="-p $port -k '$dir' -c listen_addresses=$listen -c max_connections=300"
      else
        opts="-p $port -k '$dir' -c listen_addresses=$listen -c fsync=off -c max_connections=300"
      fi
      as_owner "$PGBIN/pg_ctl -D '$dir/data' -w -t 60 -l '$dir/server.log' -o \"$opts\" start" >/dev/null \
        || { tail -n 30 "$dir/server.log" >&2; exit 1; }
    fi
    ;;
  stop)
    [ -n "$dir" ] || { echo "usage: $0 [--durable] stop DIR" >&2; exit 2; }
    if [ -n "$durable" ]; then
      as_owner "$PGBIN/pg_ctl -D '$dir/data' -m fast -w -t 60 stop" >/dev/null 2>&1 || true
    else
      as_owner "$PGBIN/pg_ctl -D '$dir/data' -m immediate stop" >/dev/null 2>&1 || true
    fi
    ;;
  restart)
    [ -n "$dir" ] || { echo "usage: $0 restart DIR" >&2; exit 2; }
    as_owner "$PGBIN/pg_ctl -D '$dir/data' -m fast -w -t 60 -l '$dir/server.log' restart" >/dev/null \
      || { tail -n 30 "$dir/server.log" >&2; exit 1; }
    ;;
  *)
    echo "usage: $0 [--durable] start DIR PORT | [--durable] stop DIR | restart DIR" >&2
    exit 2
    ;;
esac
