#!/usr/bin/env bash
# A server whose PYQORV_TORCH_PLUGIN names no loadable file (a named pipe,
# a link to /dev/zero, a folder, a loop of links, a missing file; or a bare
# name the loader would find as a named pipe in a folder of LD_LIBRARY_PATH
# or in one of its processor-capability subfolders) refuses a
# "tcnn_cuda" load at once, logs one line naming the plugin, keeps
# answering /health and stops on SIGTERM.
# Usage: plugin_variable.sh PROGRAM DATA_FOLDER SCRATCH_FOLDER
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
. "$(dirname "$0")/../../scripts/lib/server_port.sh"
check_command_line "Usage: $0 PROGRAM DATA_FOLDER SCRATCH_FOLDER

Runs PROGRAM (qorv-server) once per unloadable plugin file; DATA_FOLDER holds cube.qorv." "" "$@"
[ $# -eq 3 ] || command_line_error "PROGRAM, DATA_FOLDER and SCRATCH_FOLDER are required"
bin=$1 data=$2 work=$3
key=plugin-test-key-0123
while IFS= read -r name; do unset "$name"; done < <(compgen -e | grep '^QORV_SERVER_' || true)
pid=""
fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && cat "$work/log" >&2; exit 1; }
trap '[ -n "$pid" ] && kill -9 $pid 2>/dev/null || true' EXIT

mkdir -p "$work/plugins/folder.so"
mkfifo "$work/plugins/pipe.so"
ln -s /dev/zero "$work/plugins/zero.so"
ln -s loop_b.so "$work/plugins/loop_a.so"
ln -s loop_a.so "$work/plugins/loop_b.so"
mkdir -p "$work/libpath" "$work/hwcaps/glibc-hwcaps/x86-64-v2"
mkfifo "$work/libpath/libbare.so" "$work/hwcaps/glibc-hwcaps/x86-64-v2/libbare_v2.so"
cat > "$work/settings.yaml" <<YAML
host: 127.0.0.1
port: 0
api_keys: [$key]
data_roots: ["$data"]
YAML

# Each case: the variable's value, then the LD_LIBRARY_PATH it runs with.
for case in "$work/plugins/pipe.so|" "$work/plugins/zero.so|" "$work/plugins/folder.so|" \
  "$work/plugins/loop_a.so|" "$work/plugins/missing.so|" "libbare.so|$work/libpath" "libbare_v2.so|$work/hwcaps"; do
  value=${case%%|*} libpath=${case#*|} plugin=${value##*/}
  : > "$work/log"
  env ${libpath:+LD_LIBRARY_PATH="$libpath${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"} PYQORV_TORCH_PLUGIN="$value" \
    "$bin" --config "$work/settings.yaml" 2>> "$work/log" > /dev/null &
  pid=$!
  port=$(listening_port "$work/log")
  [ -n "$port" ] || fail "$plugin: server did not start"
  base="http://127.0.0.1:$port/api/v1"
  c() { curl -s --max-time 5 -o "$work/body" -w '%{http_code}' "$@"; }
  code=$(c -H "X-API-Key: $key" -X POST -d '{"file_path": "cube.qorv", "mode": "tcnn_cuda"}' "$base/load")
  [ "$code" = 422 ] || fail "$plugin: a tcnn_cuda load answered $code: $(cat "$work/body")"
  [ "$(c "$base/health")" = 200 ] || fail "$plugin: /health after the load"
  [ "$(grep -c "plugin.*$plugin" "$work/log")" = 1 ] || fail "$plugin: not one log line naming the plugin"
  kill -TERM $pid
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && fail "$plugin: server did not stop on SIGTERM"
  wait $pid || fail "$plugin: server exit status $?"
  pid=""
done
echo OK
