#!/usr/bin/env bash
# Opens a real container from the encoder in the viewer under Xvfb, picks a
# pixel, opens its series plot and saves both windows as
# <build>/viewer-main.png and <build>/viewer-series.png.
set -euo pipefail
BUILD=${1:-build}
container=$(mktemp -d)/viewer-demo.qorv
# The demo encodes a real series and leaves its container in the temp folder.
"./$BUILD/qorv_demo" > /dev/null
cp "${TMPDIR:-/tmp}/qorv_demo/cbers4_awfi_24.qorv" "$container"
xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb TZ=UTC \
  QORV_VIEWER_SCREENSHOT_CONTAINER="$container" QORV_VIEWER_SCREENSHOT_DIR="$BUILD" \
  "./$BUILD/tests/test_viewer" --gtest_filter='Screenshot.*' --gtest_brief=1
rm -rf "$(dirname "$container")"
echo "viewer screenshots: $BUILD/viewer-main.png $BUILD/viewer-series.png"
