#!/usr/bin/env bash
# Runs every benchmark program and merges their JSON into
# <build>/bench-results.json.
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
. "$(dirname "$0")/lib/input_files.sh"
check_command_line "Usage: $0 BUILD_DIR

Runs every benchmark program of BUILD_DIR/bench and merges their JSON into BUILD_DIR/bench-results.json." \
  "" "$@"
[ $# -eq 1 ] || command_line_error "one BUILD_DIR is required"
build=$1
require_folder "$build"
out="$build/bench-results.json"
parts=()
for bin in "$build"/bench/bench_*; do
  [ -x "$bin" ] || continue
  part="$build/$(basename "$bin").json"
  "$bin" --benchmark_out="$part" --benchmark_out_format=json
  parts+=("$part")
done
python3 - "$out" "${parts[@]}" <<'PY'
import json, sys
out, parts = sys.argv[1], sys.argv[2:]
merged = {"context": None, "benchmarks": []}
for p in parts:
    with open(p) as f:
        d = json.load(f)
    merged["context"] = merged["context"] or d.get("context")
    merged["benchmarks"].extend(d.get("benchmarks", []))
with open(out, "w") as f:
    json.dump(merged, f, indent=2)
print(f"bench: wrote {out} ({len(merged['benchmarks'])} benchmarks)")
PY
