# Slow registry calls hold no thread: 200 concurrent GET /v1/registries/repos
# against a registry stub that keeps every answer back for 10 s, while
# GET /version is measured on the same server. Figures: the server's thread
# count before and during the calls (it must not grow), /version's p99
# beside them, and how the 200 calls ended.
# Sourced by scripts/bench.sh; a server of its own on loopback ports, with
# the bench's database, pointed at the stub; everything it starts is stopped.

rg_hold=10 rg_calls=200
rg_stub_port=$("$root/scripts/free-port.sh")
cat >"$dir/registry-stub.py" <<'EOF'
# A registry that answers every request after a fixed hold, all at once.
import http.server, socketserver, sys, time

port, hold = int(sys.argv[1]), float(sys.argv[2])

class Stub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        time.sleep(hold)
        body = b'{"repositories":["bench/app"]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024

Server(("127.0.0.1", port), Stub).serve_forever()
EOF
python3 "$dir/registry-stub.py" "$rg_stub_port" "$rg_hold" >"$dir/registry-stub.err" 2>&1 &
rg_stub_pid=$!
bg_pids+=("$rg_stub_pid")

rg_public=$("$root/scripts/free-port.sh")
rg_internal=$("$root/scripts/free-port.sh")
rg_noc=$("$root/scripts/free-port.sh")
rg_gateway="bench-registry-gateway-$RANDOM$RANDOM"
env DATABASE_URL="host=127.0.0.1 port=$pg_port user=postgres dbname=postgres" \
  HTTP_BIND="127.0.0.1:$rg_public" INTERNAL_BIND="127.0.0.1:$rg_internal" NOC_BIND="127.0.0.1:$rg_noc" \
  GATEWAY_TOKEN="$rg_gateway" \
  QUORVEL_REGISTRY_ENABLED=true QUORVEL_REGISTRY_HOST=registry.bench \
  QUORVEL_REGISTRY_BASE="http://127.0.0.1:$rg_stub_port" \
  QUORVEL_REGISTRY_HMAC_KEY="bench-registry-$RANDOM$RANDOM" \
  "$bin" >"$dir/registry-server.out" 2>"$dir/registry-server.err" &
rg_pid=$!
bg_pids+=("$rg_pid")
for _ in $(seq 200); do
  curl -fsS -o /dev/null "http://127.0.0.1:$rg_public/healthz" 2>/dev/null && break
  kill -0 "$rg_pid" 2>/dev/null || { cat "$dir/registry-server.err" >&2; exit 1; }
  sleep 0.1
done

rg_threads() { awk '/^Threads:/ {print $2}' "/proc/$rg_pid/status"; }

cat >"$dir/registry-calls.py" <<'EOF'
# N concurrent GET /v1/registries/repos; prints the count by status and the
# time the slowest took.
import http.client, sys, threading, time

port, token, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
lock = threading.Lock()
counts = {}
started = time.monotonic()

def call():
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/v1/registries/repos", headers={"Authorization": "Bearer " + token})
        status = str(c.getresponse().status)
        c.close()
    except OSError:
        status = "error"
    with lock:
        counts[status] = counts.get(status, 0) + 1

threads = [threading.Thread(target=call) for _ in range(n)]
for t in threads: t.start()
for t in threads: t.join()
print(f"{time.monotonic() - started:.1f}", " ".join(f"{k}:{v}" for k, v in sorted(counts.items())))
EOF

# Warm the loops (their first registry call, the first /version) first.
curl -fsS -o /dev/null "http://127.0.0.1:$rg_public/version"
sleep 1
rg_thr0=$(rg_threads)
timeout $((rg_hold + 60)) python3 "$dir/registry-calls.py" "$rg_internal" "$rg_gateway" "$rg_calls" \
  >"$dir/registry-calls.txt" 2>&1 &
rg_calls_pid=$!
bg_pids+=("$rg_calls_pid")
# The most threads the server had while the calls were held.
echo "$rg_thr0" >"$dir/registry-threads-peak"
(
  peak=$rg_thr0
  while kill -0 "$rg_calls_pid" 2>/dev/null; do
    t=$(rg_threads 2>/dev/null || echo 0)
    if [ "${t:-0}" -gt "$peak" ]; then peak=$t; echo "$peak" >"$dir/registry-threads-peak"; fi
    sleep 0.1
  done
) &
rg_sampler_pid=$!
bg_pids+=("$rg_sampler_pid")
sleep 1.5
rg_stub_held=$(ss -Htn state established "( sport = :$rg_stub_port )" 2>/dev/null | wc -l)
# /version while every call waits on the registry, inside the hold.
secs=$((rg_hold - 4)) threads=2 conns=8 run_wrk registry-version "http://127.0.0.1:$rg_public/version"
rg_v_rps=$W_rps rg_v_p99=$W_p99 rg_v_err=$W_sockerr
rg_thr_during=$(rg_threads)
wait "$rg_calls_pid" || true
kill "$rg_sampler_pid" 2>/dev/null || true
wait "$rg_sampler_pid" 2>/dev/null || true
rg_thr_peak=$(cat "$dir/registry-threads-peak")
read -r rg_elapsed rg_counts <"$dir/registry-calls.txt" || true

echo "$rg_calls concurrent GET /v1/registries/repos, each held ${rg_hold}s by the registry stub"
echo "  calls held at the stub after 1.5 s: $rg_stub_held; all ended after ${rg_elapsed:-?} s, by status: ${rg_counts:-$(cat "$dir/registry-calls.txt")}"
echo "  server threads: $rg_thr0 before, $rg_thr_during during (peak $rg_thr_peak)"
echo "  /version meanwhile (2 threads, 8 connections, $((rg_hold - 4))s): $rg_v_rps requests/s, p99 $(ms "$rg_v_p99") ms, $rg_v_err socket errors"

kill -TERM "$rg_pid" 2>/dev/null || true
wait "$rg_pid" 2>/dev/null || true
kill "$rg_stub_pid" 2>/dev/null || true
wait "$rg_stub_pid" 2>/dev/null || true
