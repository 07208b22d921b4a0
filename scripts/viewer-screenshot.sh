#!/usr/bin/env bash
# Encodes the demo series into a multi-chunk container (a small model, a few
# seconds of training), opens it in the viewer under Xvfb, picks a pixel,
# opens its series plot and saves both windows as <build>/viewer-main.png and
# <build>/viewer-series.png. Without Xvfb it says so and succeeds.
set -euo pipefail
BUILD=${1:-build}
if ! command -v xvfb-run > /dev/null; then
  echo "viewer screenshots skipped: xvfb-run is not installed"
  exit 0
fi
xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb TZ=UTC QORV_VIEWER_SCREENSHOT_DIR="$BUILD" \
  "./$BUILD/tests/test_viewer" --gtest_filter='Screenshot.*' --gtest_brief=1
echo "viewer screenshots: $BUILD/viewer-main.png $BUILD/viewer-series.png"
