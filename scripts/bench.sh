#!/usr/bin/env bash
# How the server holds up under load, each figure next to a reference that
# does the same work with nothing in between:
#   1. GET /version against nginx answering the same bytes;
#   2. GET /v1/me (API key, production mode) against pgbench running the
#      request's own SQL on the same database, twice: at the pool's default
#      size against pgbench with as many clients as the pool has
#      connections, and at pool_max_conns=64 against 64 clients;
#   3. memory and threads taken by 1,000 idle keep-alive connections;
#   4. /version's p99 while logins (bcrypt) run beside it;
#   5. memory after 64 concurrent 100 MiB chunked uploads to a JSON route.
# Everything talks to 127.0.0.1 only, every load is bounded in time, and all
# that the script starts is stopped on exit.
#   bench.sh [BUILD_DIR]
# BENCH_CASES=REGEX runs only the cases of scripts/bench.d whose file name
# matches (the core figures always run).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
pgbin=/usr/lib/postgresql/15/bin

# Same settings for the server and every reference it is compared with.
threads=4 conns=64 secs=10

# ---- tools --------------------------------------------------------------
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v curl >/dev/null || missing+=(curl)
[ -x /usr/sbin/nginx ] || missing+=(nginx-light)
[ -x "$pgbin/pgbench" ] || missing+=(postgresql-contrib)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 || {
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
  }
  # The package starts its own nginx on port 80; only ours is wanted.
  if [[ " ${missing[*]} " == *" nginx-light "* ]]; then
    $SUDO systemctl disable --now nginx >/dev/null 2>&1 || $SUDO service nginx stop >/dev/null 2>&1 || true
  fi
fi

[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# build_target TARGET [cmake --build options...]: builds one target quietly.
# Ninja reports a failure on standard output: without this the run would end
# there (set -e) without a word, after the last figures printed.
build_target() {
  local target=$1 log
  shift
  log=$(mktemp)
  if ! cmake --build "$build" --target "$target" "$@" >"$log" 2>&1; then
    echo "bench: building $target failed:" >&2
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}
build_target quorvel-api -j "$(nproc)"
bin=$(cd "$build" && pwd)/quorvel-api

# 1,000 idle connections plus the loads need more descriptors than the usual
# soft limit; the server inherits this.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---- clean-up -----------------------------------------------------------
dir=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
# A directory of its own: as root the cluster is handed to the postgres user.
pgdir=$(mktemp -d /tmp/quorvel-bench-pg.XXXXXX)
# nginx's workers drop root: its files live where they can read them.
ngdir=$(mktemp -d /tmp/quorvel-bench-nginx.XXXXXX)
chmod 755 "$ngdir"
server_pid= nginx_pid= other_pid=
bg_pids=()
cleanup() {
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$other_pid" ]; then kill -TERM "$other_pid" 2>/dev/null || true; wait "$other_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill -TERM "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  "$root/scripts/pg-cluster.sh" stop "$pgdir"
  rm -rf "$dir" "$pgdir" "$ngdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- helpers ------------------------------------------------------------
# VmRSS of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.2f", us / 1000}'; }

# wrk prints its figures through this script as one parsable line; latencies
# in microseconds.
cat >"$dir/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("BENCH rps=%.1f p50_us=%d p99_us=%d requests=%d non2xx=%d sockerr=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99),
    summary.requests, e.status, e.connect + e.read + e.write + e.timeout))
end
EOF

# run_wrk NAME URL [wrk options...]: fills W_rps, W_p99, W_non2xx, W_sockerr.
run_wrk() {
  local name=$1 url=$2
  shift 2
  timeout $((secs + 20)) wrk -t"$threads" -c"$conns" -d"${secs}s" --latency -s "$dir/report.lua" "$@" "$url" \
    >"$dir/wrk-$name.txt" 2>&1 || true
  local line
  line=$(grep '^BENCH ' "$dir/wrk-$name.txt" || true)
  if [ -z "$line" ]; then
    echo "wrk $name gave no result:" >&2
    cat "$dir/wrk-$name.txt" >&2
    exit 1
  fi
  W_rps=$(sed -E 's/.* rps=([^ ]+).*/\1/' <<<"$line")
  W_p99=$(sed -E 's/.* p99_us=([^ ]+).*/\1/' <<<"$line")
  W_non2xx=$(sed -E 's/.* non2xx=([^ ]+).*/\1/' <<<"$line")
  W_sockerr=$(sed -E 's/.* sockerr=([^ ]+).*/\1/' <<<"$line")
}

# ---- database and server ------------------------------------------------
pg_port=$("$root/scripts/free-port.sh")
"$root/scripts/pg-cluster.sh" start "$pgdir" "$pg_port"

# start_server NAME CONNINFO_PARAMETERS: starts a server on ports of its own (its
# output in $dir/NAME.out and .err) and waits until it answers; sets S_pid,
# S_public, S_internal, S_noc and S_base.
start_server() {
  local name=$1 params=$2
  S_gateway_token="bench-gateway-$RANDOM$RANDOM$RANDOM"
  S_backups="$dir/backups-$name"
  S_public=$("$root/scripts/free-port.sh")
  S_internal=$("$root/scripts/free-port.sh")
  S_noc=$("$root/scripts/free-port.sh")
  # Production mode, so no API-key cache answers /v1/me: the values below are
  # throwaway ones that only satisfy production's start-up checks.
  env QUORVEL_ENV=prod \
    DATABASE_URL="host=127.0.0.1 port=$pg_port user=postgres dbname=postgres $params" \
    HTTP_BIND="127.0.0.1:$S_public" INTERNAL_BIND="127.0.0.1:$S_internal" NOC_BIND="127.0.0.1:$S_noc" \
    BOOTSTRAP_API_KEY="bench-bootstrap-$RANDOM$RANDOM$RANDOM" \
    GATEWAY_TOKEN="$S_gateway_token" \
    AGENT_INSTALL_TOKEN="bench-install-$RANDOM$RANDOM$RANDOM" \
    QUORVEL_VM_NETWORK_POOL=10.240.0.0/16 \
    QUORVEL_VM_NODE_SUBNETS='{"bench-node":"10.240.1.0/24"}' \
    QUORVEL_REGISTRY_HMAC_KEY="bench-registry-$RANDOM$RANDOM$RANDOM" \
    QUORVEL_MASTER_KEY="$(head -c 32 /dev/urandom | base64)" \
    QUORVEL_CERTS_DIR="$dir/certs-$name" \
    QUORVEL_DB_BACKUP_DIR="$S_backups/db" QUORVEL_CACHE_BACKUP_DIR="$S_backups/cache" \
    QUORVEL_SECRETS_BACKUP_DIR="$S_backups/secrets" \
    "$bin" >"$dir/$name.out" 2>"$dir/$name.err" &
  S_pid=$!
  S_base="http://127.0.0.1:$S_public"
  for _ in $(seq 200); do
    curl -fsS -o /dev/null "$S_base/healthz" 2>/dev/null && break
    kill -0 "$S_pid" 2>/dev/null || { cat "$dir/$name.out" "$dir/$name.err" >&2; exit 1; }
    sleep 0.1
  done
  curl -fsS -o /dev/null "$S_base/healthz" || { echo "server not healthy" >&2; cat "$dir/$name.out" "$dir/$name.err" >&2; exit 1; }
}

# The main server: every section but the default-pool half of section 2.
# pool_max_conns=64: the server gets as many database connections as pgbench
# gets clients, so the two are compared at the same database concurrency.
start_server server "pool_max_conns=$conns application_name=bench_server"
server_pid=$S_pid public=$S_public internal=$S_internal noc=$S_noc base=$S_base
gateway_token=$S_gateway_token backups=$S_backups

# ---- 3. 1,000 idle keep-alive connections -------------------------------
# Measured first, on a server that no load has grown yet; printed in its
# place below.
cat >"$dir/idle.py" <<'EOF'
# Opens N connections, each sends one keep-alive GET /version and reads the
# answer, then all stay open and idle while the server is measured.
import socket, sys, time

port, pid, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def status():
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    return out

def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())

before = status()
deadline = time.monotonic() + 60
request = b"GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
socks, failed = [], 0
for _ in range(n):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(request)
        socks.append(s)
    except OSError:
        failed += 1
for s in socks:
    try:
        read_answer(s)
    except (OSError, ValueError):
        failed += 1
    if time.monotonic() > deadline:
        break
time.sleep(1)
after = status()
print(before["VmRSS"], after["VmRSS"], before["Threads"], after["Threads"], failed)
for s in socks:
    s.close()
EOF
timeout 120 python3 "$dir/idle.py" "$public" "$server_pid" 1000 >"$dir/idle.txt" 2>&1 \
  || { echo "idle connections:" >&2; cat "$dir/idle.txt" >&2; exit 1; }
read -r i_rss0 i_rss1 i_thr0 i_thr1 i_failed <"$dir/idle.txt"
idle_growth=$(mib $((i_rss1 - i_rss0)))

# ---- 1. GET /version against nginx --------------------------------------
curl -fsS -D "$dir/version.headers" -o "$dir/version.body" "$base/version"
content_type=$(awk 'tolower($1) == "content-type:" {sub(/^[^:]*: */, ""); sub(/\r$/, ""); print}' "$dir/version.headers")

mkdir -p "$ngdir/www" "$ngdir/tmp"
cp "$dir/version.body" "$ngdir/www/version"
chmod 755 "$ngdir/www"
chmod 644 "$ngdir/www/version"
ng_port=$("$root/scripts/free-port.sh")
cat >"$ngdir/nginx.conf" <<EOF
worker_processes auto;
pid $ngdir/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ngdir/tmp/body;
  proxy_temp_path $ngdir/tmp/proxy;
  fastcgi_temp_path $ngdir/tmp/fastcgi;
  uwsgi_temp_path $ngdir/tmp/uwsgi;
  scgi_temp_path $ngdir/tmp/scgi;
  # A long-lived connection is not cut every 1,000 requests (nginx's default),
  # as the server does not cut it either.
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$ng_port;
    root $ngdir/www;
    location = /version {
      types { }
      default_type "$content_type";
      etag off;
    }
  }
}
EOF
/usr/sbin/nginx -p "$ngdir" -c "$ngdir/nginx.conf" -e "$ngdir/error.log" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$ng_port/version" 2>/dev/null && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$ngdir/error.log" >&2; exit 1; }
  sleep 0.1
done
curl -fsS -D "$dir/nginx.headers" -o "$dir/nginx.body" "http://127.0.0.1:$ng_port/version"
cmp -s "$dir/version.body" "$dir/nginx.body" || { echo "nginx answers other bytes than /version" >&2; exit 1; }

run_wrk version "$base/version"
v_rps=$W_rps v_p99=$W_p99 v_err=$W_sockerr v_non2xx=$W_non2xx
run_wrk nginx "http://127.0.0.1:$ng_port/version"
n_rps=$W_rps n_p99=$W_p99 n_err=$W_sockerr n_non2xx=$W_non2xx
kill -TERM "$nginx_pid" 2>/dev/null || true
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=
version_ratio=$(div "$v_rps" "$n_rps")

echo
echo "GET /version: $threads threads, $conns connections, ${secs}s (Content-Type: $content_type)"
printf '  %-8s %12s %10s %10s %8s\n' "" "requests/s" "p99 ms" "sock.err" "non-2xx"
printf '  %-8s %12s %10s %10s %8s\n' server "$v_rps" "$(ms "$v_p99")" "$v_err" "$v_non2xx"
printf '  %-8s %12s %10s %10s %8s\n' nginx "$n_rps" "$(ms "$n_p99")" "$n_err" "$n_non2xx"
echo "  server/nginx: $version_ratio"

# ---- 2. GET /v1/me against pgbench --------------------------------------
email="bench-$RANDOM@example.com" password="bench password $RANDOM$RANDOM"
curl -fsS -X POST -H 'Content-Type: application/json' \
  --data "{\"name\":\"Bench\",\"email\":\"$email\",\"password\":\"$password\"}" \
  "$base/v1/signup" >"$dir/signup.json"
api_key=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["api_key"])' <"$dir/signup.json")
key_hash=$(printf '%s' "$api_key" | sha256sum | cut -d' ' -f1)
curl -fsS -o /dev/null -H "Authorization: Bearer $api_key" "$base/v1/me"

# pgbench against the server's database. -D passes the digest as text, which
# -M prepared binds as a parameter as the server does (\set takes numbers only).
run_pgbench() { timeout $((secs + 30)) "$pgbin/pgbench" -h 127.0.0.1 -p "$pg_port" -U postgres -n -D "key_hash=\\x$key_hash" "$@" postgres; }
# The digest computed here is the one the server looks up, and it reaches
# the statements as a bytea: one row found, else a division by zero.
echo "SELECT 1 / count(*)::int FROM tenants WHERE api_key_hash = :key_hash;" >"$dir/check.sql"
run_pgbench -M prepared -t 1 -f "$dir/check.sql" >"$dir/pgbench-check.txt" 2>&1 \
  || { echo "pgbench does not find the tenant by the key's SHA-256:" >&2; cat "$dir/pgbench-check.txt" >&2; exit 1; }

# The statements one GET /v1/me with an API key runs, in order: the session
# lookup (a bearer token may be a session token) in internal/api/sessions.cpp,
# then the key lookup in internal/auth/authenticator.cpp; handleMe itself
# reads nothing more. Anything else the server sends per request (a pool's
# health check, transaction wrapping) is the server's own overhead, which
# this comparison is meant to show, so it is not copied here.
cat >"$dir/me.sql" <<'EOF'
SELECT t.id, t.slug, t.name FROM user_sessions us JOIN tenants t ON t.id = us.tenant_id WHERE us.kind = 'tenant' AND us.token_hash = :key_hash AND us.revoked_at IS NULL AND us.expires_at > now();
SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = :key_hash;
EOF

# me_server NAME BASE_URL [APPLICATION_NAME]: /v1/me on the server at
# BASE_URL; fills M_*. With an application name, also counts the server's
# database connections halfway through the run (M_conns): at its end the
# clients hang up, and statements they leave behind cost their connections.
me_server() {
  local name=$1 url=$2 app=${3:-}
  # pgbench reports its rate without its connection start-up; the server's
  # pool opens its connections and prepares its statements on first use, so
  # a short warm-up at the same concurrency leaves that out of its figure too.
  wrk -t"$threads" -c"$conns" -d2s -H "Authorization: Bearer $api_key" "$url/v1/me" >/dev/null 2>&1 || true
  local counter=
  if [ -n "$app" ]; then
    (sleep $((secs / 2)) && "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -AtX -c \
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = '$app'" >"$dir/conns-$name.txt") &
    counter=$!
  fi
  run_wrk "me-$name" "$url/v1/me" -H "Authorization: Bearer $api_key"
  M_rps=$W_rps M_p99=$W_p99 M_err=$W_sockerr M_non2xx=$W_non2xx
  if [ -n "$counter" ]; then
    wait "$counter" || true
    M_conns=$(cat "$dir/conns-$name.txt" 2>/dev/null || echo 0)
  fi
}

# me_pgbench NAME CLIENTS TITLE: pgbench with CLIENTS clients; fills P_* and
# prints it next to the server's M_* figures.
me_pgbench() {
  local name=$1 clients=$2 title=$3
  local pgthreads=$((clients < threads ? clients : threads))
  run_pgbench -M prepared -T "$secs" -c "$clients" -j "$pgthreads" -f "$dir/me.sql" \
    --log --log-prefix="$dir/pgbench-$name-log" >"$dir/pgbench-$name.txt" 2>&1 \
    || { cat "$dir/pgbench-$name.txt" >&2; exit 1; }
  P_tps=$(sed -nE 's/^tps = ([0-9]+(\.[0-9])?).*/\1/p' "$dir/pgbench-$name.txt" | head -n 1)
  P_failed=$(sed -nE 's/^number of failed transactions: ([0-9]+).*/\1/p' "$dir/pgbench-$name.txt" | head -n 1)
  # Per-transaction log lines: client, transaction, latency in microseconds, ...
  P_p99=$(cat "$dir"/pgbench-"$name"-log.* | awk '{print $3}' | sort -n \
    | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < NR * 0.99) i++; if (i < 1) i = 1; print v[i] + 0}')
  M_ratio=$(div "$M_rps" "$P_tps")
  M_p99_bound=$(awk -v p="$P_p99" 'BEGIN {printf "%d", 2 * p + 2000}')

  echo
  echo "GET /v1/me (production, API key): $conns concurrent, ${secs}s, $title; pgbench with $clients clients"
  printf '  %-8s %12s %10s %10s %8s\n' "" "requests/s" "p99 ms" "sock.err" "failed"
  printf '  %-8s %12s %10s %10s %8s\n' server "$M_rps" "$(ms "$M_p99")" "$M_err" "$M_non2xx"
  printf '  %-8s %12s %10s %10s %8s\n' pgbench "$P_tps" "$(ms "$P_p99")" - "${P_failed:-0}"
  echo "  server/pgbench: $M_ratio; server p99 bound (2 x pgbench p99 + 2 ms): $(ms "$M_p99_bound") ms"
}

# At the pool's default size, on a server of its own. pgbench gets as many
# clients as that pool holds connections under the load, counted by the name
# the server's connections carry.
start_server default-pool "application_name=bench_default_pool"
other_pid=$S_pid
me_server default "$S_base" bench_default_pool
# The pool's default size is max(10, 2 x cores) (db::Pool::defaultMaxConns).
# The server may hold fewer under this load (statements of one I/O thread
# share connections), so pgbench gets the size, never fewer clients.
cores=$(getconf _NPROCESSORS_ONLN)
pool_default=$((2 * cores > 10 ? 2 * cores : 10))
open_default=$M_conns
kill -TERM "$other_pid" 2>/dev/null || true
wait "$other_pid" 2>/dev/null || true
other_pid=
me_pgbench default "$pool_default" "server pool of its default size ($pool_default connections, $open_default open halfway through)"
d_rps=$M_rps d_p99=$M_p99 d_err=$M_err d_non2xx=$M_non2xx d_ratio=$M_ratio d_bound=$M_p99_bound d_pgp99=$P_p99

me_server max "$base" bench_server
me_pgbench max "$conns" "server pool of $conns connections ($M_conns open halfway through)"
m_rps=$M_rps m_p99=$M_p99 m_err=$M_err m_non2xx=$M_non2xx me_ratio=$M_ratio me_p99_bound=$M_p99_bound p_p99=$P_p99

# ---- 3, printed ---------------------------------------------------------
echo
echo "1,000 idle keep-alive connections (each answered one GET /version first; $i_failed failed)"
echo "  RSS $(mib "$i_rss0") -> $(mib "$i_rss1") MiB (+$idle_growth MiB); threads $i_thr0 -> $i_thr1"

# ---- 4. /version during logins ------------------------------------------
cat >"$dir/login.py" <<'EOF'
# Logs in over and over for a fixed time from many loopback addresses: login
# is rate limited per client address, and a refused attempt would cost the
# server no bcrypt at all.
import http.client, json, sys, threading, time

port, email, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
secs, workers = float(sys.argv[4]), int(sys.argv[5])
body = json.dumps({"email": email, "password": password})
deadline = time.monotonic() + secs
lock = threading.Lock()
counts, latencies, next_addr = {}, [], [0]

def source():
    with lock:
        i = next_addr[0] % 4000
        next_addr[0] += 1
    return f"127.1.{i // 250}.{i % 250 + 1}"

def work():
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source(), 0))
            c.request("POST", "/v1/login", body, {"Content-Type": "application/json"})
            status = str(c.getresponse().status)
            c.close()
        except OSError:
            status = "error"
        with lock:
            counts[status] = counts.get(status, 0) + 1
            latencies.append(time.monotonic() - started)

threads = [threading.Thread(target=work) for _ in range(workers)]
for t in threads: t.start()
for t in threads: t.join()
latencies.sort()
p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000 if latencies else 0
total = sum(counts.values())
print(total, f"{total / secs:.1f}", f"{p99:.1f}", " ".join(f"{k}:{v}" for k, v in sorted(counts.items())))
EOF
# Twice the cores in logins at once: bcrypt alone could keep every core busy.
login_workers=$((2 * $(nproc)))
timeout $((secs + 40)) python3 "$dir/login.py" "$public" "$email" "$password" "$secs" "$login_workers" \
  >"$dir/login.txt" 2>&1 &
login_pid=$!
bg_pids+=("$login_pid")
# A steady, moderate /version load (not the saturating one of section 1):
# what is measured is how much the logins delay other requests, not how the
# machine queues when wrk alone already keeps every core busy. The same load
# without logins is the baseline.
threads=2 conns=8 run_wrk during-login "$base/version"
l_rps=$W_rps l_p99=$W_p99 l_err=$W_sockerr
wait "$login_pid" || true
threads=2 conns=8 run_wrk quiet "$base/version"
q_rps=$W_rps q_p99=$W_p99
read -r lg_total lg_rps lg_p99 lg_counts <"$dir/login.txt" || true

echo
echo "GET /version during ${secs}s of POST /v1/login ($login_workers at once, from many loopback addresses)"
echo "  /version (2 threads, 8 connections): $l_rps requests/s, p99 $(ms "$l_p99") ms, $l_err socket errors"
echo "  the same load without logins: $q_rps requests/s, p99 $(ms "$q_p99") ms"
echo "  logins: ${lg_total:-?} (${lg_rps:-?}/s, p99 ${lg_p99:-?} ms), by status: ${lg_counts:-$(cat "$dir/login.txt")}"

# ---- 5. big uploads -----------------------------------------------------
uploads=64
sleep 1
u_rss0=$(rss_kib "$server_pid")
echo "$u_rss0" >"$dir/rss-peak"
(
  peak=$u_rss0
  while kill -0 "$server_pid" 2>/dev/null; do
    r=$(rss_kib "$server_pid" 2>/dev/null || echo 0)
    if [ "${r:-0}" -gt "$peak" ]; then peak=$r; echo "$peak" >"$dir/rss-peak"; fi
    sleep 0.1
  done
) &
sampler_pid=$!
bg_pids+=("$sampler_pid")
up_pids=()
for i in $(seq 1 $uploads); do
  # Each from its own address, so sign-up's per-address limit is not what
  # answers them.
  (
    set +e
    head -c 100M /dev/zero | curl -sS --max-time 60 --interface "127.2.0.$i" -o "$dir/up.$i.body" -w '%{http_code}' \
      -X POST -H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' -H 'Expect:' -T - \
      "$base/v1/signup" >"$dir/up.$i.code" 2>"$dir/up.$i.err"
    echo "${PIPESTATUS[1]}" >"$dir/up.$i.rc"
  ) &
  up_pids+=($!)
  bg_pids+=($!)
done
for p in "${up_pids[@]}"; do wait "$p" || true; done
sleep 1
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
u_rss1=$(rss_kib "$server_pid")
u_peak=$(cat "$dir/rss-peak")
u_refused=0 u_closed=0 u_other=0
for i in $(seq 1 $uploads); do
  code=$(cat "$dir/up.$i.code" 2>/dev/null || true)
  rc=$(cat "$dir/up.$i.rc" 2>/dev/null || echo "?")
  if [ "${code:-000}" != 000 ] && grep -q 'request body too large' "$dir/up.$i.body" 2>/dev/null; then
    u_refused=$((u_refused + 1))
  elif [ "${code:-000}" = 000 ] && [[ $rc =~ ^(52|55|56)$ ]]; then
    # Empty reply, failure sending or receiving: the server hung up.
    u_closed=$((u_closed + 1))
  else
    # A time-out (curl exit 28) lands here too: an upload left hanging.
    u_other=$((u_other + 1))
    [ $u_other -le 3 ] && echo "  upload $i: HTTP ${code:-000}, curl exit $rc: $(head -c 200 "$dir/up.$i.body" 2>/dev/null) $(head -n 1 "$dir/up.$i.err")" >&2
  fi
done
upload_growth=$(mib $((u_rss1 - u_rss0)))

echo
echo "$uploads concurrent 100 MiB chunked uploads to POST /v1/signup"
echo "  answered 'request body too large': $u_refused, connection closed: $u_closed, other: $u_other"
echo "  RSS $(mib "$u_rss0") -> peak $(mib "$u_peak") -> $(mib "$u_rss1") MiB after (+$upload_growth MiB)"

kill -0 "$server_pid" 2>/dev/null || { echo "the server died during the run" >&2; cat "$dir/server.err" >&2; exit 1; }

# ---- cases of the API domains -------------------------------------------
# Each file of scripts/bench.d runs against the server started above (its
# helpers, $dir, $server_pid and the ports are in scope) and prints its own
# figures. They run after the core figures so they cannot skew them.
for case_file in "$root"/scripts/bench.d/*.sh; do
  [ -e "$case_file" ] || continue
  [[ -z ${BENCH_CASES:-} || $(basename "$case_file" .sh) =~ $BENCH_CASES ]] || continue
  echo
  # shellcheck source=/dev/null
  source "$case_file"
done

# ---- summary ------------------------------------------------------------
mark() { awk -v ok="$1" 'BEGIN {print (ok ? "ok" : "MISS")}'; }
echo
echo "Summary                                     figure        target"
printf '  %-40s %-13s %-14s %s\n' "/version server/nginx" "$version_ratio" ">= 0.8" \
  "$(mark "$(awk -v r="$version_ratio" 'BEGIN {print (r + 0 >= 0.8)}')")"
printf '  %-40s %-13s %-14s %s\n' "/version socket errors (server, nginx)" "$v_err, $n_err" "0" \
  "$(mark "$((v_err == 0 && n_err == 0))")"
printf '  %-40s %-13s %-14s %s\n' "/v1/me default pool ($pool_default) / pgbench" "$d_ratio" ">= 0.5" \
  "$(mark "$(awk -v r="$d_ratio" 'BEGIN {print (r + 0 >= 0.5)}')")"
printf '  %-40s %-13s %-14s %s\n' "  p99 ms (pgbench $(ms "$d_pgp99"))" "$(ms "$d_p99")" "<= $(ms "$d_bound")" \
  "$(mark "$((d_p99 <= d_bound))")"
printf '  %-40s %-13s %-14s %s\n' "  non-2xx, socket errors" "$d_non2xx, $d_err" "0" \
  "$(mark "$((d_non2xx == 0 && d_err == 0))")"
printf '  %-40s %-13s %-14s %s\n' "/v1/me pool of $conns / pgbench" "$me_ratio" ">= 0.8" \
  "$(mark "$(awk -v r="$me_ratio" 'BEGIN {print (r + 0 >= 0.8)}')")"
printf '  %-40s %-13s %-14s %s\n' "  p99 ms (pgbench $(ms "$p_p99"))" "$(ms "$m_p99")" "<= $(ms "$me_p99_bound")" \
  "$(mark "$((m_p99 <= me_p99_bound))")"
printf '  %-40s %-13s %-14s %s\n' "  non-2xx, socket errors" "$m_non2xx, $m_err" "0" \
  "$(mark "$((m_non2xx == 0 && m_err == 0))")"
printf '  %-40s %-13s %-14s\n' "1,000 idle connections: RSS growth MiB" "$idle_growth" ""
printf '  %-40s %-13s %-14s %s\n' "1,000 idle connections: threads" "$i_thr0 -> $i_thr1" "no growth" \
  "$(mark "$((i_thr1 <= i_thr0 && i_failed == 0))")"
printf '  %-40s %-13s %-14s %s\n' "/version p99 ms during logins" "$(ms "$l_p99")" "<= 5" \
  "$(mark "$((l_p99 <= 5000))")"
printf '  %-40s %-13s %-14s %s\n' "RSS after big uploads vs before, MiB" "+$upload_growth" "<= 8" \
  "$(mark "$(((u_rss1 - u_rss0) <= 8192 && u_other == 0))")"
printf '  %-40s %-13s\n' "RSS peak during big uploads, MiB" "$(mib "$u_peak")"
