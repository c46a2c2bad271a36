# Node agent protocol, sourced by scripts/bench.sh against its server:
#   1. the claim rate through GET /agent/nodes/{id}/tasks/next with 500 nodes
#      and 50,000 pending tasks;
#   2. 1,000 idle long polls held for 25 s: the server's RSS, threads and CPU
#      time, and the p99 of GET /healthz beside them.
# Nodes and tasks are written straight into the server's database (what
# registration and the worker program would have written); every agent call
# goes through the internal listener on 127.0.0.1.

agent_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
agent_base="http://127.0.0.1:$internal"

# 500 busy nodes with 100 tasks each, 100 idle ones; node n's token is
# "bench-node-<n>", stored as its digest.
agent_psql >/dev/null <<'EOF'
INSERT INTO nodes (id, hostname, status, token_hash, cluster_id, last_seen_at)
SELECT md5('bench-node-' || g)::uuid, 'bench-node-' || g, 'ready', sha256(convert_to('bench-node-' || g, 'UTF8')),
       '00000000-0000-0000-0000-000000000002', now()
FROM generate_series(1, 600) g;
INSERT INTO tasks (id, node_id, type, payload)
SELECT gen_random_uuid(), md5('bench-node-' || (1 + g % 500))::uuid, 'create_volume',
       jsonb_build_object('volume_id', gen_random_uuid(), 'size_mb', 64)
FROM generate_series(1, 50000) g;
ANALYZE tasks;
ANALYZE nodes;
EOF
agent_psql -F ' ' -c "SELECT md5('bench-node-' || g)::uuid, 'bench-node-' || g FROM generate_series(1, 500) g" \
  >"$dir/agent-busy.txt"
agent_psql -F ' ' -c "SELECT md5('bench-node-' || g)::uuid, 'bench-node-' || g FROM generate_series(501, 600) g" \
  >"$dir/agent-idle.txt"

# Each wrk connection walks the busy nodes from its own starting point, so
# two connections seldom ask for one node at the same moment (a claim passes
# over a node row another claim holds, and that poll then waits a second).
cat >"$dir/agent-claim.lua" <<EOF
local nodes = {}
for line in io.lines("$dir/agent-busy.txt") do
  local id, token = line:match("^(%S+) (%S+)$")
  nodes[#nodes + 1] = {id = id, token = token}
end
local next_index = 0
setup = function(thread)
  thread:set("offset", next_index)
  next_index = next_index + 125
end
local i = 0
request = function()
  i = i + 1
  local n = nodes[((offset or 0) + i * 7) % #nodes + 1]
  return wrk.format("GET", "/agent/nodes/" .. n.id .. "/tasks/next",
    {["Authorization"] = "Bearer " .. n.token, ["X-Quorvel-Version"] = "1"})
end
$(cat "$dir/report.lua")
EOF
claim_secs=3
# Short enough that no node's queue runs dry: every answer is a claim.
threads=4 conns=32 secs=$claim_secs run_wrk agent-claim "$agent_base/agent/nodes/x/tasks/next" -s "$dir/agent-claim.lua"
a_rps=$W_rps a_p99=$W_p99 a_err=$W_sockerr a_non2xx=$W_non2xx
a_claimed=$(agent_psql -c "SELECT count(*) FROM tasks WHERE status = 'claimed'")

echo "Agent task claim: 500 nodes, 50,000 pending tasks, 32 connections, ${claim_secs}s"
echo "  $a_rps claims/s through the route (p99 $(ms "$a_p99") ms; a poll that meets its node row locked by"
echo "  another claim waits a second), $a_claimed tasks claimed, $a_err socket errors, $a_non2xx non-2xx"

# ---- 1,000 idle polls ----
cat >"$dir/agent-idle.py" <<'EOF'
# Holds N long polls open for a fixed time: each connection asks for its
# node's next task and asks again as soon as the (empty) answer comes.
import selectors, socket, sys, time

port, nodes_file, n, secs = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
nodes = [line.split() for line in open(nodes_file) if line.strip()]
sel = selectors.DefaultSelector()
answers, failed = 0, 0

def ask(s, node):
    nid, token = node
    s.sendall(f"GET /agent/nodes/{nid}/tasks/next HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              f"Authorization: Bearer {token}\r\nX-Quorvel-Version: 1\r\n\r\n".encode())

for i in range(n):
    node = nodes[i % len(nodes)]
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        ask(s, node)
        sel.register(s, selectors.EVENT_READ, [node, b""])
    except OSError:
        failed += 1
print("ready", flush=True)
deadline = time.monotonic() + secs
while time.monotonic() < deadline:
    for key, _ in sel.select(timeout=0.5):
        s, state = key.fileobj, key.data
        try:
            chunk = s.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            sel.unregister(s)
            failed += 1
            continue
        state[1] += chunk
        if b"\r\n\r\n" in state[1] and state[1].endswith(b"\n"):
            answers += 1
            state[1] = b""
            ask(s, state[0])
print(answers, failed, flush=True)
EOF
clk=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$server_pid/status"; }
idle_secs=25
p_rss0=$(rss_kib "$server_pid") p_thr0=$(threads_of)
python3 "$dir/agent-idle.py" "$internal" "$dir/agent-idle.txt" 1000 "$idle_secs" >"$dir/agent-idle.out" 2>&1 &
idle_pid=$!
bg_pids+=("$idle_pid")
for _ in $(seq 100); do grep -q ready "$dir/agent-idle.out" 2>/dev/null && break; sleep 0.1; done
# The polls alone for 10 s (CPU, memory, threads), then /healthz beside
# them for 10 s.
sleep 3
p_cpu0=$(cpu_ticks)
sleep 10
p_cpu1=$(cpu_ticks) p_rss1=$(rss_kib "$server_pid") p_thr1=$(threads_of)
threads=2 conns=8 secs=10 run_wrk agent-healthz "$base/healthz"
h_p99=$W_p99 h_rps=$W_rps
wait "$idle_pid" || true
read -r p_answers p_failed < <(tail -n 1 "$dir/agent-idle.out") || true
p_cpu=$(awk -v t=$((p_cpu1 - p_cpu0)) -v c="$clk" 'BEGIN {printf "%.1f", 100 * t / c / 10}')

echo
echo "1,000 idle task polls (100 idle nodes, POLL_TIMEOUT 20s) held ${idle_secs}s"
echo "  RSS $(mib "$p_rss0") -> $(mib "$p_rss1") MiB; threads $p_thr0 -> $p_thr1; server CPU ${p_cpu}% of one core (10 s, polls alone)"
echo "  /healthz beside them (2 threads, 8 connections, 10 s): $h_rps requests/s, p99 $(ms "$h_p99") ms"
echo "  empty answers during the hold: ${p_answers:-?}, failed connections: ${p_failed:-?}"
