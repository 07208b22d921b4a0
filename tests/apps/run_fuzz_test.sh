#!/usr/bin/env bash
# scripts/run-fuzz.sh against planted targets: a target that finds nothing
# passes; one whose log holds a sanitizer report fails the run even when it
# exits 0, and so does one that exits with an error. The targets are told
# to stop at the first report. A run with no target to run fails.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
check_command_line "Usage: $0 RUN_FUZZ_SCRIPT

Runs the fuzz runner on planted targets; exits 1 when it passes a report or fails a clean run." "" "$@"
[ $# -eq 1 ] || command_line_error "RUN_FUZZ_SCRIPT is required"
runner=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

plant() {
  rm -rf "$tmp/build"
  mkdir -p "$tmp/build/fuzz"
  printf '#!/bin/sh\ncase "$UBSAN_OPTIONS" in *halt_on_error=1*) ;; *) echo "UBSAN_OPTIONS lacks halt_on_error=1"; exit 1;; esac\nexit 0\n' \
    >"$tmp/build/fuzz/fuzz_clean"
  chmod +x "$tmp/build/fuzz/fuzz_clean"
  if [[ -n $1 ]]; then
    printf '#!/bin/sh\n%s\n' "$1" >"$tmp/build/fuzz/fuzz_planted"
    chmod +x "$tmp/build/fuzz/fuzz_planted"
  fi
}

failures=0
expect() {
  local want=$1 what=$2 status=0
  "$runner" "$tmp/build" 1 >"$tmp/out" 2>&1 || status=$?
  if [[ $want == fail ]]; then
    if [[ $status -ne 1 ]] || ! grep -q "fuzz: fuzz_planted failed" "$tmp/out"; then
      echo "passed ($status): $what"; cat "$tmp/out"; failures=$((failures + 1))
    fi
  elif [[ $status -ne 0 ]]; then
    echo "failed ($status): $what"; cat "$tmp/out"; failures=$((failures + 1))
  fi
}

plant ''
expect pass "no target reports anything"

# A run that runs nothing fails with one error line: no fuzz folder, an
# empty one, and one missing a target the build lists.
nothing() {
  local what=$1 want=$2 status=0
  "$runner" "$tmp/build" 1 >"$tmp/out" 2>&1 || status=$?
  if [[ $status -ne 1 ]] || [[ $(grep -c '^error: ' "$tmp/out") -ne 1 ]] || ! grep -q "$want" "$tmp/out"; then
    echo "not refused ($status): $what"; cat "$tmp/out"; failures=$((failures + 1))
  fi
}
rm -rf "$tmp/build" && mkdir -p "$tmp/build"
nothing "a build without a fuzz folder" "no fuzz target to run"
mkdir -p "$tmp/build/fuzz" && touch "$tmp/build/fuzz/fuzz_not_a_program"
nothing "a fuzz folder with no target" "no fuzz target to run"
plant ''
printf 'fuzz_clean\nfuzz_missing\n' >"$tmp/build/fuzz/fuzz-targets.txt"
nothing "a listed target that was not built" "fuzz_missing was not built"
plant ''
printf 'fuzz_clean\n' >"$tmp/build/fuzz/fuzz-targets.txt"
expect pass "every listed target built"
plant 'echo "src/qorv/reader/residual_state.cpp:183:11: runtime error: signed integer overflow: 5303977728 * 1868783470 cannot be represented in type long"; exit 0'
expect fail "an undefined-behaviour report the target survived"
plant 'echo "==1==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1"; exit 0'
expect fail "an address report the target survived"
plant 'echo "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior x.cpp:1:1"; exit 0'
expect fail "a report's summary line alone"
plant 'exit 1'
expect fail "a target that exits with an error"
plant 'echo "INFO: Running with entropic power schedule"; echo "Done 100 runs"; exit 0'
expect pass "libFuzzer's own lines"
exit $((failures > 0))
