#!/usr/bin/env bash
# Load test of qorv-server on loopback with wrk, on the pixel-series route of
# one loaded container:
#   1. under the rate limit: every refusal must be a 429, exactly as many as
#      the limit implies;
#   2. limit off: requests/s and latency (p50, p99) with 1, 4, 16 and 64
#      keep-alive connections, and resident memory before and after;
#   3. fairness: 64 connections for SECONDS each answered at least 100 times
#      (server_fairness.py; wrk shows totals only).
# Every step is bounded in time. Exit 1 when a check fails.
# Usage: bench/server_load.sh PROGRAM CONTAINER [SECONDS]
set -euo pipefail
. "$(dirname "$0")/../scripts/lib/command_line.sh"
. "$(dirname "$0")/../scripts/lib/server_port.sh"
. "$(dirname "$0")/../scripts/lib/input_files.sh"
. "$(dirname "$0")/../scripts/lib/children.sh"
check_command_line "Usage: $0 PROGRAM CONTAINER [SECONDS]

Load test of the qorv-server PROGRAM on loopback with wrk, on the pixel-series route of CONTAINER:
refusals under the rate limit, requests/s and latency with the limit off, and fairness over SECONDS
(default 10) per connection; exits 1 when a check fails. CONTAINER must be a regular file (links
followed): anything else is refused with one error line before the server starts." "" "$@"
[ $# -ge 2 ] && [ $# -le 3 ] || command_line_error "PROGRAM and CONTAINER are required"
bin=$1 container=$2 seconds=${3:-10}
# The copy below would wait on a named pipe for a writer, and copy a device
# such as /dev/zero until the disk is full.
case $bin in */*) ;; *) bin=$(type -P -- "$1") || input_error "$1: no such program on PATH" ;; esac
require_regular_file "$bin"
require_regular_file "$container"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
key=bench-key-0123456789
limit=${QORV_BENCH_LIMIT:-500}
pid=""
# The server is ended and waited for (bounded) before its folder goes; the
# step running when a signal comes is ended first (children.sh).
trap 'if [ -n "$pid" ]; then stop_server || true; fi; rm -rf "$work"' EXIT
mkdir -p "$work/data" && cp "$container" "$work/data/cube.qorv"
route="pixel-series?row=10&col=20"

run_server() {  # $1: rate limit on or off
  cat > "$work/settings.yaml" <<YAML
port: 0
api_keys: [$key]
data_roots: ["$work/data"]
rate_limit: {enabled: $1, limit: $limit, window_seconds: 600}
YAML
  : > "$work/log"
  "$bin" --config "$work/settings.yaml" 2>> "$work/log" > /dev/null &
  pid=$!
  port=$(listening_port "$work/log")
  [ -n "$port" ] || { echo "server did not start"; cat "$work/log"; exit 1; }
  base="http://127.0.0.1:$port/api/v1"
  id=$(curl -s --max-time 30 -H "X-API-Key: $key" -X POST -d '{"file_path": "cube.qorv"}' "$base/load" |
       python3 -c 'import json,sys; print(json.load(sys.stdin)["file_id"])')
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
stop_server() { kill -TERM $pid; timeout 60 tail --pid=$pid -f /dev/null || kill -9 $pid; wait $pid || true; pid=""; }

cat > "$work/key.lua" <<LUA
wrk.headers["X-API-Key"] = "$key"
LUA

# 1. Under the limit: one caller, one address; the load used one request.
run_server true
run_child timeout $((seconds + 30)) wrk -t 2 -c 4 -d 3s -s "$work/key.lua" "$base/$id/$route" > "$work/limited.txt"
total=$(awk '/requests in/ {print $1}' "$work/limited.txt")
refused=$(awk '/Non-2xx/ {print $5}' "$work/limited.txt"); refused=${refused:-0}
expected=$(( total > limit - 1 ? total - (limit - 1) : 0 ))
echo "limited run: $total requests, $refused refused (expected $expected)"
[ "$refused" -eq "$expected" ] || { echo "FAIL: unexpected refusals"; exit 1; }
stop_server

# 2. Limit off: rate and latency per connection count.
run_server false
run_child timeout $((seconds + 30)) wrk -t 2 -c 4 -d 2s -s "$work/key.lua" "$base/$id/$route" > /dev/null
before=$(rss)
printf "%-12s %12s %10s %10s %8s\n" connections requests/s p50 p99 non-2xx
for c in 1 4 16 64; do
  threads=$(( c < 4 ? c : 4 ))
  run_child timeout $((seconds + 60)) wrk -t "$threads" -c "$c" -d "${seconds}s" --timeout 10s --latency -s "$work/key.lua" \
    "$base/$id/$route" > "$work/wrk_$c.txt" || true
  rps=$(awk '/Requests\/sec/ {print $2}' "$work/wrk_$c.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk_$c.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk_$c.txt")
  bad=$(awk '/Non-2xx/ {print $5}' "$work/wrk_$c.txt")
  printf "%-12s %12s %10s %10s %8s\n" "$c" "${rps:-0}" "${p50:--}" "${p99:--}" "${bad:-0}"
done
after=$(rss)
echo "resident memory: ${before} kB before, ${after} kB after"

# 3. Fairness: no connection starves.
status=0
run_child timeout $((seconds + 90)) python3 "$here/server_fairness.py" "$base/$id/$route" "$key" 64 "$seconds" 100 || status=1
stop_server
[ $status -eq 0 ] || { echo "FAIL: a connection was answered fewer than 100 times"; exit 1; }
