# Source deploys through the real binary: one 200 MiB git push and one
# 64 MiB zip upload, each with its duration and the server's peak resident
# memory while it ran (the payload must stream through, not be held).
# Sourced by scripts/bench.sh: $bin, $dir, $pg_port, $root, bg_pids and the
# helpers rss_kib and mib are in scope.
#
# Source deploys are refused in production, where the main server runs, so
# this case starts a server of its own outside it, on the same database.
src_dir="$dir/source"
mkdir -p "$src_dir/srv/git" "$src_dir/tmp" "$src_dir/home" "$src_dir/work"
src_public=$("$root/scripts/free-port.sh")
src_internal=$("$root/scripts/free-port.sh")
src_noc=$("$root/scripts/free-port.sh")
env DATABASE_URL="host=127.0.0.1 port=$pg_port user=postgres dbname=postgres" \
  HTTP_BIND="127.0.0.1:$src_public" INTERNAL_BIND="127.0.0.1:$src_internal" NOC_BIND="127.0.0.1:$src_noc" \
  GATEWAY_TOKEN="bench-source-$RANDOM$RANDOM$RANDOM" \
  QUORVEL_GIT_ROOT="$src_dir/srv/git" TMPDIR="$src_dir/tmp" \
  "$bin" >"$src_dir/server.out" 2>"$src_dir/server.err" &
src_pid=$!
bg_pids+=("$src_pid")
src_base="http://127.0.0.1:$src_public"
for _ in $(seq 200); do
  curl -fsS -o /dev/null "$src_base/healthz" 2>/dev/null && break
  kill -0 "$src_pid" 2>/dev/null || { cat "$src_dir/server.out" "$src_dir/server.err" >&2; exit 1; }
  sleep 0.1
done

# A tenant and an application, as rows.
src_psql() { "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -qAt -v ON_ERROR_STOP=1 "$@"; }
src_tenant=$(cat /proc/sys/kernel/random/uuid)
src_app=$(cat /proc/sys/kernel/random/uuid)
src_key="quorv_${src_tenant}_$(head -c 32 /dev/urandom | sha256sum | cut -d' ' -f1)"
src_hash=$(printf '%s' "$src_key" | sha256sum | cut -d' ' -f1)
src_psql -c "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ('$src_tenant', 'bench-src', 'bench-src', '\\x$src_hash')"
src_psql -c "INSERT INTO apps (id, tenant_id, name, slug, image) VALUES ('$src_app', '$src_tenant', 'site', 'site', 'railpack')"
curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $src_key" "$src_base/v1/apps/$src_app/git"

# measure_peak NAME CMD...: runs the command while sampling the server's RSS;
# fills S_secs, S_base (KiB before), S_peak (KiB, sampled) and S_hwm (the
# kernel's high-water mark of the server's whole life so far, KiB).
measure_peak() {
  local name=$1
  shift
  S_base=$(rss_kib "$src_pid")
  echo "$S_base" >"$src_dir/peak-$name"
  (
    peak=$S_base
    while kill -0 "$src_pid" 2>/dev/null; do
      r=$(rss_kib "$src_pid" 2>/dev/null || echo 0)
      if [ "${r:-0}" -gt "$peak" ]; then peak=$r; echo "$peak" >"$src_dir/peak-$name"; fi
      sleep 0.05
    done
  ) &
  local sampler=$!
  bg_pids+=("$sampler")
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$src_dir/$name.out" 2>&1 || { echo "$name failed:" >&2; cat "$src_dir/$name.out" >&2; }
  t1=$(date +%s.%N)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  S_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
  S_peak=$(cat "$src_dir/peak-$name")
  S_hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$src_pid/status")
}

# ---- a 200 MiB push ----
src_git() { env HOME="$src_dir/home" GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 git "$@"; }
(
  cd "$src_dir/work"
  src_git init -q -b main .
  head -c 200M /dev/urandom >blob.bin
  src_git add blob.bin
  src_git -c user.name=bench -c user.email=bench@example.com commit -qm blob
)
src_remote="http://x:$src_key@127.0.0.1:$src_public/git/bench-src/site.git"
measure_peak push src_git -C "$src_dir/work" push -q "$src_remote" main
push_secs=$S_secs push_base=$S_base push_peak=$S_peak push_hwm=$S_hwm
push_rows=$(src_psql -c "SELECT count(*) FROM deployments WHERE app_id = '$src_app' AND source_kind = 'git'")

# ---- a 64 MiB zip upload ----
python3 - "$src_dir/site.zip" <<'PY'
import os, sys, zipfile
# Stored, so the file is the payload's size: 64 MiB with the archive's own bytes.
target = 64 * 1024 * 1024
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("index.html", b"<h1>bench</h1>")
    z.writestr("blob.bin", os.urandom(target - 300))
PY
measure_peak zip curl -sS -o "$src_dir/zip.body" -w '%{http_code}\n' -H "Authorization: Bearer $src_key" \
  -F "file=@$src_dir/site.zip" "$src_base/v1/apps/$src_app/deployments/zip"
zip_secs=$S_secs zip_base=$S_base zip_peak=$S_peak zip_hwm=$S_hwm
zip_status=$(head -n 1 "$src_dir/zip.out")
zip_size=$(stat -c %s "$src_dir/site.zip")

kill -TERM "$src_pid" 2>/dev/null || true
wait "$src_pid" 2>/dev/null || true

echo "Source deploys (a server of its own, outside production)"
echo "  git push of 200 MiB: ${push_secs}s, build deployments queued: $push_rows;" \
  "RSS $(mib "$push_base") -> peak $(mib "$push_peak") MiB (+$(mib $((push_peak - push_base))) MiB; high-water mark $(mib "$push_hwm") MiB)"
echo "  zip upload of $(mib $((zip_size / 1024))) MiB: ${zip_secs}s, HTTP $zip_status;" \
  "RSS $(mib "$zip_base") -> peak $(mib "$zip_peak") MiB (+$(mib $((zip_peak - zip_base))) MiB; high-water mark $(mib "$zip_hwm") MiB)"
