#!/usr/bin/env bash
# Load test of qorv-server on loopback with wrk: the pixel-series route of a
# loaded container, first under the rate limit (every refusal must be a 429,
# and exactly as many as the limit implies), then with the limit off for the
# request rate. Bounded: each run lasts a few seconds.
# Usage: bench/server_load.sh PROGRAM CONTAINER [SECONDS]
set -euo pipefail
bin=$1 container=$2 seconds=${3:-5}
work=$(mktemp -d)
key=bench-key-0123456789
limit=${QORV_BENCH_LIMIT:-500}
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/data" && cp "$container" "$work/data/cube.qorv"

run_server() {  # $1: rate limit on or off
  cat > "$work/settings.yaml" <<EOF
port: 0
api_keys: [$key]
data_roots: ["$work/data"]
rate_limit: {enabled: $1, limit: $limit, window_seconds: 600}
EOF
  : > "$work/log"
  "$bin" --config "$work/settings.yaml" 2>> "$work/log" &
  pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on http:\/\/127.0.0.1:\([0-9]*\).*/\1/p' "$work/log" || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "server did not start"; exit 1; }
  base="http://127.0.0.1:$port/api/v1"
  id=$(curl -s --max-time 30 -H "X-API-Key: $key" -X POST -d '{"file_path": "cube.qorv"}' "$base/load" |
       python3 -c 'import json,sys; print(json.load(sys.stdin)["file_id"])')
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
stop_server() { kill -TERM $pid; wait $pid || true; }

cat > "$work/key.lua" <<EOF
wrk.headers["X-API-Key"] = "$key"
EOF

# 1. Under the limit: one caller, one address; the load used one request.
run_server true
timeout $((seconds + 30)) wrk -t 2 -c "${QORV_BENCH_CONNECTIONS:-4}" -d "${seconds}s" -s "$work/key.lua" \
  "$base/$id/pixel-series?row=10&col=20" > "$work/limited.txt"
total=$(awk '/requests in/ {print $1}' "$work/limited.txt")
refused=$(awk '/Non-2xx/ {print $5}' "$work/limited.txt"); refused=${refused:-0}
refused_log=$(grep -c "pixel-series 429" "$work/log" || true)
other=$(grep "pixel-series" "$work/log" | grep -v -c -E " (200|429) " || true)
echo "limited run: $total requests, $refused refused (expected $((total - (limit - 1)))), 429 in log $refused_log, other statuses $other"
[ "$refused" -eq $((total - (limit - 1))) ] && [ "$other" -eq 0 ] || { echo "FAIL: unexpected refusals"; exit 1; }
stop_server

# 2. Limit off: the request rate of the series route, and memory over time.
run_server false
wrk -t 2 -c 4 -d 2s -s "$work/key.lua" "$base/$id/pixel-series?row=10&col=20" > /dev/null
before=$(rss)
timeout $((seconds + 30)) wrk -t 2 -c "${QORV_BENCH_CONNECTIONS:-4}" -d "${seconds}s" -s "$work/key.lua" \
  "$base/$id/pixel-series?row=10&col=20" > "$work/open.txt"
after=$(rss)
grep -E "Requests/sec|Latency|requests in|Non-2xx" "$work/open.txt"
echo "resident memory: ${before} kB before, ${after} kB after"
stop_server
