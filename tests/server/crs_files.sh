#!/usr/bin/env bash
# A server whose working folder SCRATCH_FOLDER/run holds, under the names
# the stored crs of DATA_FOLDER's containers give PROJ to look for, by a
# bare name or by a path there (SCRATCH_FOLDER/names, one a line), named
# pipes or regular files refuses each load at once (500, naming the crs
# and the file it would be read from), keeps answering /health, writes no
# line of GDAL's or PROJ's own and stops on SIGTERM.
# Usage: crs_files.sh PROGRAM DATA_FOLDER SCRATCH_FOLDER
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
. "$(dirname "$0")/../../scripts/lib/server_port.sh"
check_command_line "Usage: $0 PROGRAM DATA_FOLDER SCRATCH_FOLDER

Runs PROGRAM (qorv-server) from a folder holding the names in SCRATCH_FOLDER/names, as named pipes and
then as regular files, and loads every container of DATA_FOLDER." "" "$@"
[ $# -eq 3 ] || command_line_error "PROGRAM, DATA_FOLDER and SCRATCH_FOLDER are required"
bin=$1 data=$2 work=$3
key=crs-files-test-key-0123
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^QORV_SERVER_' || true)
pid=""
fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null || true' EXIT
cat > "$work/settings.yaml" <<YAML
host: 127.0.0.1
port: 0
api_keys: [$key]
data_roots: ["$data"]
workers: 1
YAML

for kind in pipe file; do
  rm -rf "$work/run"
  mkdir -p "$work/run"
  while IFS= read -r name; do
    if [ "$kind" = pipe ]; then mkfifo "$work/run/$name"; else echo "+proj=longlat" > "$work/run/$name"; fi
  done < "$work/names"
  : > "$work/log"
  (cd "$work/run" && exec "$bin" --config "$work/settings.yaml" 2>> "$work/log" > /dev/null) &
  pid=$!
  port=$(listening_port "$work/log")
  [ -n "$port" ] || fail "$kind: server did not start"
  base="http://127.0.0.1:$port/api/v1"
  c() { curl -s --max-time 30 -o "$work/body" -w '%{http_code}' "$@"; }
  for file in "$data"/*.qorv; do
    name=${file##*/}
    code=$(c -H "X-API-Key: $key" -X POST -d "{\"file_path\": \"$name\"}" "$base/load")
    [ "$code" = 500 ] || fail "$kind: loading $name answered $code: $(cat "$work/body")"
    grep -q 'names a file PROJ would read it from' "$work/body" || fail "$kind: $name: $(cat "$work/body")"
    [ "$(c "$base/health")" = 200 ] || fail "$kind: /health after loading $name"
  done
  ! grep -q 'ERROR\|PROJ:' "$work/log" || fail "$kind: GDAL's or PROJ's own lines in the log"
  kill -TERM $pid
  for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "$kind: server did not stop on SIGTERM"
  wait $pid || fail "$kind: server exit status $?"
  pid=""
done
echo OK
