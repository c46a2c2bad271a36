# The tenant console as the public listener serves it from the binary:
# GET / (the index document) and GET /assets/<script> (the whole bundle),
# each at the script's usual load (64 connections), with the sizes of what
# a browser downloads and what the consoles add to the binary.
# Sourced by scripts/bench.sh: $base is the server's public URL.
console_index=$(curl -fsS "$base/")
console_script=$(grep -oE '/assets/index-[A-Za-z0-9_-]+\.js' <<<"$console_index" | head -n1)
console_sheet=$(grep -oE '/assets/index-[A-Za-z0-9_-]+\.css' <<<"$console_index" | head -n1)
raw_and_gzip() {
  local bytes gz
  bytes=$(curl -fsS "$base$1" | wc -c)
  gz=$(curl -fsS "$base$1" | gzip -9 | wc -c)
  echo "$bytes bytes raw, $gz gzip"
}
echo "Tenant console (embedded): script $console_script $(raw_and_gzip "$console_script"), style sheet $(raw_and_gzip "$console_sheet")"
for noc_script in $(curl -fsS "http://127.0.0.1:$noc/" 2>/dev/null | grep -oE '/assets/index-[A-Za-z0-9_-]+\.js' | head -n1); do
  echo "Operator console (embedded): script $(curl -fsS "http://127.0.0.1:$noc$noc_script" | wc -c) bytes raw"
done
console_build=$(cd "$(dirname "$bin")" && pwd)
console_dist_bytes=$(find "$console_build/consoles" -path '*/dist/*' -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}')
echo "Binary: $(stat -c %s "$bin") bytes, of which the consoles' files are $console_dist_bytes bytes"

run_wrk console-index "$base/"
echo "GET / (index, ${#console_index} bytes)"
echo "  $threads threads, $conns connections, ${secs}s: $W_rps requests/s, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx, socket errors $W_sockerr"
run_wrk console-script "$base$console_script"
echo "GET $console_script"
echo "  $threads threads, $conns connections, ${secs}s: $W_rps requests/s, p99 $(ms "$W_p99") ms, non-2xx $W_non2xx, socket errors $W_sockerr"
