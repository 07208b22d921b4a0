#!/usr/bin/env bash
# Encodes the demo series into a multi-chunk container (a small model, a few
# seconds of training), opens it in the viewer under Xvfb, picks a pixel,
# opens its series plot and saves both windows as <build>/viewer-main.png and
# <build>/viewer-series.png, and the NDVI view of the 50 x 50 frame with its
# colour bar and the Time Series, GIF and Model Info dialogs as
# colourbar_50.png, timeseries_dialog.png, gif_dialog.png and model_info.png
# there. A build with LibTorch also encodes a strip of
# the demo series with `qorv auto-encode --mode tcnn_cuda` and saves the
# viewer drawing it in the network mode as <build>/viewer-network.png.
# Without Xvfb it says so and succeeds.
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
. "$(dirname "$0")/lib/input_files.sh"
. "$(dirname "$0")/lib/children.sh"
check_command_line "Usage: $0 [BUILD_DIR]

Encodes the demo series into a multi-chunk container, opens it in the viewer under Xvfb and saves
screenshots of its windows and dialogs in BUILD_DIR (default build); skipped without Xvfb." "" "$@"
[ $# -le 1 ] || command_line_error "at most one BUILD_DIR"
BUILD=${1:-build}
require_folder "$BUILD"
if ! command -v xvfb-run > /dev/null; then
  echo "viewer screenshots skipped: xvfb-run is not installed"
  exit 0
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
NETWORK_CONTAINER=
if [ -f "$BUILD/CMakeCache.txt" ] && grep -q '^QORV_WITH_TORCH:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  NETWORK_CONTAINER="$WORK/strip.qorv"
  if ! run_child timeout 600 "./$BUILD/qorv" auto-encode tests/data/cbers4_strip "$NETWORK_CONTAINER" --mode tcnn_cuda \
    --epochs 1 --residual-threshold 0.015 > "$WORK/encode.log" 2>&1; then
    tail -n 20 "$WORK/encode.log"
    echo "viewer screenshots: the network-mode container could not be encoded" >&2
    exit 1
  fi
else
  echo "network-mode screenshot skipped: this build has no LibTorch"
fi
run_child timeout 900 xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb TZ=UTC \
  QORV_VIEWER_SCREENSHOT_DIR="$BUILD" QORV_VIEWER_NETWORK_CONTAINER="$NETWORK_CONTAINER" \
  "./$BUILD/tests/test_viewer" --gtest_filter='Screenshot.*' --gtest_brief=1
if [ -n "$NETWORK_CONTAINER" ]; then
  echo "viewer screenshots: $BUILD/viewer-main.png $BUILD/viewer-series.png $BUILD/viewer-network.png"
else
  echo "viewer screenshots: $BUILD/viewer-main.png $BUILD/viewer-series.png"
fi
