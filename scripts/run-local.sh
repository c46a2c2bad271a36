#!/usr/bin/env bash
# Starts (or reuses) a local PostgreSQL cluster on 127.0.0.1:5432 holding the
# role and database of the default DATABASE_URL, then runs the server in the
# foreground with whatever settings the environment carries.
set -euo pipefail
bin=$1
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${QUORVEL_DEV_PG:-/var/tmp/quorvel-dev-pg}
if ! pg_isready -q -h 127.0.0.1 -p 5432; then
  "$root/scripts/pg-cluster.sh" start "$dir" 5432
fi
# The development role and database of the default DATABASE_URL.
psql -q -h 127.0.0.1 -p 5432 -U postgres -d postgres -v ON_ERROR_STOP=1 <<'SQL' >/dev/null
SELECT 'CREATE ROLE quorvel LOGIN PASSWORD ''pw4Zetn'''
WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'quorvel') \gexec
SELECT 'CREATE DATABASE quorvel OWNER quorvel'
WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = 'quorvel') \gexec
SQL
exec "$bin"
