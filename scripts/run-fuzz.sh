#!/usr/bin/env bash
# Runs every libFuzzer target in the given build folder for the given number
# of seconds, starting from its seed corpus in fuzz/corpus/<target>. A
# target fails the run when it exits with an error or when its log holds a
# sanitizer report (a report a target survived is a finding all the same);
# the input that ended a target is kept in BUILD_DIR/fuzz/findings. A run
# that finds no target to run fails, and so does one missing a target the
# build defines (BUILD_DIR/fuzz/fuzz-targets.txt), so a pass always ran
# every fuzzer.
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
. "$(dirname "$0")/lib/input_files.sh"
. "$(dirname "$0")/lib/children.sh"
check_command_line "Usage: $0 BUILD_DIR SECONDS

Runs every libFuzzer target of BUILD_DIR/fuzz for SECONDS each, from its seed corpus in fuzz/corpus." \
  "" "$@"
[ $# -eq 2 ] || command_line_error "BUILD_DIR and SECONDS are required"
build=$1
seconds=$2
require_folder "$build"
root=$(cd "$(dirname "$0")/.." && pwd)
findings="$build/fuzz/findings"
# Each sanitizer stops at its first report, with a stack, and exits non-zero.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0
report='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: [A-Za-z]*Sanitizer'
status=0
ran=0
listed="$build/fuzz/fuzz-targets.txt"
if [ -f "$listed" ]; then
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    if [ ! -x "$build/fuzz/$name" ]; then
      printf 'error: %s: the fuzz target %s was not built\n' "$build/fuzz" "$name" >&2
      exit 1
    fi
  done < "$listed"
fi
# A target's work folder goes when the run ends, interrupted too, once the
# target is ended (children.sh).
work=""
trap '[ -z "$work" ] || rm -rf "$work" "$work.log"' EXIT
for bin in "$build"/fuzz/fuzz_*; do
  [ -f "$bin" ] && [ -x "$bin" ] || continue
  name=$(basename "$bin")
  ran=$((ran + 1))
  seeds="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  mkdir -p "$findings"
  if ! run_child "$bin" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$findings/$name-" "$work" > "$work.log" 2>&1 ||
      grep -Eq "$report" "$work.log"; then
    tail -50 "$work.log"
    echo "fuzz: $name failed (inputs kept in $findings)"
    status=1
  fi
  rm -rf "$work" "$work.log"
  work=""
done
if [ "$ran" -eq 0 ]; then
  printf 'error: %s: no fuzz target to run\n' "$build/fuzz" >&2
  exit 1
fi
exit $status
