#!/usr/bin/env bash
# Runs every libFuzzer target in the given build folder for the given number
# of seconds, starting from its seed corpus in fuzz/corpus/<target>.
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
. "$(dirname "$0")/lib/input_files.sh"
check_command_line "Usage: $0 BUILD_DIR SECONDS

Runs every libFuzzer target of BUILD_DIR/fuzz for SECONDS each, from its seed corpus in fuzz/corpus." \
  "" "$@"
[ $# -eq 2 ] || command_line_error "BUILD_DIR and SECONDS are required"
build=$1
seconds=$2
require_folder "$build"
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -print_final_stats=0 "$work" > "$work.log" 2>&1; then
    tail -50 "$work.log"
    status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
