#!/usr/bin/env bash
# Encodes every dated-GeoTIFF series of a data folder with residual
# corrections, exports each container back to GeoTIFF and counts, per
# series, the valid source values, those lost (valid in the source, missing
# in the export), those farther from the source than the threshold the
# container stores, and those masked with their pixel because another band
# of it holds no data. Prints one table row per series and mode; exits 1 when
# any value was lost or over its bound.
#
#   scripts/real-series-bounds.sh BUILD_DIR [DATA_DIR] [--modes "native_cpu tcnn_cuda"]
#                                 [--epochs N] [--only "a b"] [--work DIR]
#
# Needs BUILD_DIR/qorv and BUILD_DIR/bench/export_check (built here when
# missing). DATA_DIR defaults to the repository's own sample series
# (data/demo). Every step runs under `nice`; the trainer's own thread count is
# left to it, so run this on a quiet machine or with few cores to spare.
# A frame that is no regular file (a named pipe, a link to a device) is a
# missing frame to the encoder and to the check alike; a DATA_DIR that is no
# folder is one error line, status 1. On SIGINT, SIGTERM or SIGHUP the
# step running is ended and waited for before the work folder goes.
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
. "$(dirname "$0")/lib/input_files.sh"
. "$(dirname "$0")/lib/children.sh"
check_command_line "Usage: $0 BUILD_DIR [DATA_DIR] [--modes \"native_cpu tcnn_cuda\"] [--epochs N] [--only \"a b\"] [--work DIR]

Encodes every dated-GeoTIFF series of DATA_DIR (default: the repository's data/demo) with residual
corrections, exports it again and prints, per series and mode, the valid source values, those lost and
those farther from the source than the threshold the container stores; exits 1 when any were lost or over." \
  "--modes --epochs --only --work" "$@"

[ $# -ge 1 ] || command_line_error "BUILD_DIR is required"
build=$1
shift
data=$(cd "$(dirname "$0")/.." && pwd)/data/demo
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  data=$1
  shift
fi
modes="native_cpu"
epochs=2
only=""
work=""
while [ $# -gt 0 ]; do
  case $1 in --modes | --epochs | --only | --work) [ $# -ge 2 ] || command_line_error "$1 needs a value" ;; esac
  case $1 in
    --modes) modes=$2; shift 2 ;;
    --epochs) epochs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) command_line_error "unknown option $1" ;;
  esac
done

require_folder "$build"
require_folder "$data"
qorv=$build/qorv
check=$build/bench/export_check
[ -x "$qorv" ] || run_child cmake --build "$build" --target qorv_cli
[ -x "$check" ] || run_child cmake --build "$build" --target export_check
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
{ [ -e "$work" ] || [ -L "$work" ]; } && require_folder "$work"
mkdir -p "$work"

status=0
series=0
printf '%-26s %-11s %7s %11s %6s %6s %7s %12s %12s\n' series mode frames valid lost over masked largest_err bound
for dir in "$data"/*/; do
  name=$(basename "$dir")
  ls "$dir"/*.tif > /dev/null 2>&1 || continue
  if [ -n "$only" ] && ! [[ " $only " == *" $name "* ]]; then continue; fi
  series=$((series + 1))
  for mode in $modes; do
    out="$work/$name-$mode.qorv"
    exported="$work/$name-$mode-tifs"
    log="$work/$name-$mode.log"
    rm -rf "$exported"
    if ! run_child nice "$qorv" auto-encode "$dir" "$out" --mode "$mode" --epochs "$epochs" --residuals > "$log" 2>&1; then
      printf '%-26s %-11s encode failed: %s\n' "$name" "$mode" "$(grep -m1 '^error:' "$log" || tail -n1 "$log")"
      status=1
      continue
    fi
    if ! run_child nice "$qorv" export "$out" "$exported" >> "$log" 2>&1; then
      printf '%-26s %-11s export failed: %s\n' "$name" "$mode" "$(grep -m1 '^error:' "$log" || tail -n1 "$log")"
      status=1
      continue
    fi
    # "frames F  valid values V  lost L  over the bound O  largest error E (bound B)"
    if ! run_child nice "$check" "$dir" "$exported" --container "$out" --list 3 > "$work/check.txt" 2> "$work/check.err"; then
      status=1
    fi
    cat "$work/check.txt" "$work/check.err" >> "$log"
    if grep -q '^error:' "$work/check.err"; then
      printf '%-26s %-11s check failed: %s\n' "$name" "$mode" "$(grep -m1 '^error:' "$work/check.err")"
      continue
    fi
    line=$(tail -n1 "$work/check.txt")
    read -r frames valid lost over worst bound < <(
      sed -E 's/^frames ([0-9]+) +valid values ([0-9]+) +lost ([0-9]+) +over the bound ([0-9]+) +largest error ([^ ]+) \(bound ([^)]+)\)$/\1 \2 \3 \4 \5 \6/' <<< "$line")
    # Values of pixels with another band missing, masked with their pixel.
    masked=$(grep '^values of pixels with a band missing' "$work/check.txt" | tail -n1 | sed 's/.*: //')
    printf '%-26s %-11s %7s %11s %6s %6s %7s %12s %12s\n' "$name" "$mode" "$frames" "$valid" "$lost" "$over" "$masked" "$worst" "$bound"
  done
done
[ $series -gt 0 ] || input_error "$data holds no series of GeoTIFF frames${only:+ named by --only}"
exit $status
