#!/usr/bin/env bash
# Runs the qorv-server program as a user would: usage and settings errors,
# then a server on a free loopback port driven with curl, stopped by SIGTERM.
# Arguments: the program, a folder holding cube.qorv, a scratch folder.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
. "$(dirname "$0")/../../scripts/lib/server_port.sh"
check_command_line "Usage: $0 PROGRAM DATA_DIR WORK_DIR

Runs the qorv-server PROGRAM as a user would: its usage and settings errors, then a server on a free
loopback port serving DATA_DIR (which holds cube.qorv), driven with curl and stopped by SIGTERM.
WORK_DIR takes its scratch files. Prints OK, or one FAIL line and exits 1." "" "$@"
[ $# -eq 3 ] || command_line_error "PROGRAM, DATA_DIR and WORK_DIR are required"
bin=$1 data=$2 work=$3
key=smoke-test-key-0123

fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }
# The server refuses a QORV_SERVER_* variable it does not know: only the
# ones a case sets reach it, whatever the caller's environment holds.
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^QORV_SERVER_' || true)

"$bin" --help > "$work/help" || fail "--help exit $?"
grep -q -- "--config" "$work/help" || fail "--help lists no --config"
set +e
"$bin" --bogus 2> "$work/usage"; [ $? -eq 2 ] || fail "a bad option must exit 2"
QORV_SERVER_DATA_ROOTS="$data" "$bin" 2> "$work/nokeys"; [ $? -eq 1 ] || fail "no keys must exit 1"
set -e
[ "$(wc -l < "$work/nokeys")" -eq 1 ] && grep -q "^error: no API keys" "$work/nokeys" || fail "one error line expected"
set +e
QORV_SERVER_PROT=1 QORV_SERVER_DATA_ROOTS="$data" "$bin" --dev 2> "$work/unknown"
[ $? -eq 1 ] || fail "an unknown variable must exit 1"
set -e
[ "$(cat "$work/unknown")" = "error: unknown setting variable 'QORV_SERVER_PROT'" ] || fail "unknown variable: $(cat "$work/unknown")"

cat > "$work/settings.yaml" <<EOF
host: 127.0.0.1
port: 0
api_keys: [$key]
data_roots: ["$data"]
rate_limit: {enabled: true, limit: 100, window_seconds: 60}
EOF
set +e
QORV_SERVER_HOST= "$bin" --config "$work/settings.yaml" 2> "$work/nohost"; [ $? -eq 1 ] || fail "an empty host must exit 1"
set -e
[ "$(cat "$work/nohost")" = "error: QORV_SERVER_HOST is empty" ] || fail "empty host: $(cat "$work/nohost")"
: > "$work/log"
"$bin" --config "$work/settings.yaml" 2>> "$work/log" > "$work/out" &
pid=$!
trap 'kill -9 $pid 2>/dev/null || true' EXIT
port=$(listening_port "$work/log")
[ -n "$port" ] || fail "server did not start"
base="http://127.0.0.1:$port/api/v1"
c() { curl -s --max-time 10 -o "$work/body" -w '%{http_code}' "$@"; }

[ "$(c "$base/health")" = 200 ] || fail "health"
[ "$(c -X POST -d '{"file_path": "cube.qorv"}' "$base/load")" = 401 ] || fail "load without key"
[ "$(c -H "X-API-Key: $key" -X POST -d '{"file_path": "cube.qorv"}' "$base/load")" = 200 ] || fail "load"
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["file_id"])' "$work/body")
[ "$(c -H "X-API-Key: $key" "$base/$id/pixel-series?row=1&col=2&bands=1,0")" = 200 ] || fail "pixel series"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert len(d["series"])==3 and len(d["series"][0]["values"])==2' "$work/body" \
  || fail "pixel series body"
[ "$(curl -s --max-time 10 -I -o /dev/null -w '%{http_code} %{size_download}' "$base/health")" = "200 0" ] \
  || fail "HEAD health"
[ "$(c -H "X-API-Key: $key" -X DELETE "$base/$id")" = 204 ] || fail "delete"
[ "$(c -H "X-API-Key: $key" "$base/$id/bands")" = 404 ] || fail "bands after delete"

kill -TERM $pid
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && fail "server did not stop on SIGTERM"
wait $pid || fail "server exit status $?"
grep -q "stopping on SIGTERM" "$work/log" || fail "no stop line"
grep -q "GET /api/v1/$id/pixel-series 200" "$work/log" || fail "no request line"
grep -q "$key" "$work/log" && fail "the key was logged"
[ ! -s "$work/out" ] || fail "library output reached the server's output: $(head -3 "$work/out")"
grep -q "Mask decoded" "$work/log" && fail "library output in the log"
echo OK
