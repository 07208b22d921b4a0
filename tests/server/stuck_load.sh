#!/usr/bin/env bash
# A server whose one worker is held by a load that never returns (an open
# that a preloaded library, SCRATCH_FOLDER/shim, never lets return) still
# answers /health, and stops on SIGTERM and on SIGINT no sooner than its
# grace period and before the second after it is over (0.8 s more
# allowed for a busy machine), with status 0 and a line saying it did not
# wait.
# Usage: stuck_load.sh PROGRAM DATA_FOLDER SCRATCH_FOLDER
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
. "$(dirname "$0")/../../scripts/lib/server_port.sh"
check_command_line "Usage: $0 PROGRAM DATA_FOLDER SCRATCH_FOLDER

Runs PROGRAM (qorv-server) with SCRATCH_FOLDER/shim preloaded and loads DATA_FOLDER/stuck-open.qorv,
whose open never returns." "" "$@"
[ $# -eq 3 ] || command_line_error "PROGRAM, DATA_FOLDER and SCRATCH_FOLDER are required"
bin=$1 data=$2 work=$3
key=stuck-load-test-key-0123
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^QORV_SERVER_' || true)
grace=1
margin_ms=800
pid="" loader=""
fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }
trap 'for p in $pid $loader; do kill -9 "$p" 2>/dev/null || true; done' EXIT
cat > "$work/settings.yaml" <<YAML
host: 127.0.0.1
port: 0
api_keys: [$key]
data_roots: ["$data"]
workers: 1
shutdown_grace_seconds: $grace
YAML
now_ms() { echo $(($(date +%s%N) / 1000000)); }
for sig in TERM INT; do
  : > "$work/log"
  rm -f "$work/held"
  STUCK_OPEN_MARK="$work/held" LD_PRELOAD="$(cat "$work/shim")" "$bin" --config "$work/settings.yaml" \
    2>> "$work/log" > /dev/null &
  pid=$!
  port=$(listening_port "$work/log")
  [ -n "$port" ] || fail "server did not start"
  base="http://127.0.0.1:$port/api/v1"
  curl -s --max-time 120 -o /dev/null -H "X-API-Key: $key" -X POST -d '{"file_path": "stuck-open.qorv"}' \
    "$base/load" &
  loader=$!
  for _ in $(seq 300); do [ -e "$work/held" ] && break; sleep 0.1; done
  [ -e "$work/held" ] || fail "the load never reached its open"
  code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' "$base/health" || true)
  [ "$code" = 200 ] || fail "/health while the only worker is held answered $code"
  start=$(now_ms)
  kill -$sig $pid
  # Polled finely and given far longer than the bound, so a server that
  # stops late is told by how late, and one that never stops fails here.
  while kill -0 $pid 2>/dev/null && (($(now_ms) - start < 30000)); do sleep 0.01; done
  took=$(($(now_ms) - start))
  kill -0 $pid 2>/dev/null && fail "server did not stop on SIG$sig with a worker held"
  status=0
  wait $pid || status=$?
  pid=""
  kill -9 $loader 2>/dev/null || true
  wait $loader 2>/dev/null || true
  loader=""
  [ "$status" = 0 ] || fail "server exit status $status after SIG$sig"
  ((took >= grace * 1000)) || fail "SIG$sig ended the server after $took ms, inside its grace period of $grace s"
  ((took < (grace + 1) * 1000 + margin_ms)) ||
    fail "SIG$sig ended the server after $took ms, not within a second of its $grace s grace period"
  grep -q "not waiting for them" "$work/log" || fail "no line says the held request was not waited for (SIG$sig)"
done
echo OK
