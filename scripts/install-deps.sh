#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need.
# Idempotent: only missing packages are installed, and the package index is
# refreshed once, only when something is missing.
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
check_command_line "Usage: $0

Installs the Debian packages the build, tests and benchmarks need, those missing only (with sudo when
not run as root)." "" "$@"
[ $# -eq 0 ] || command_line_error "$0 takes no arguments"

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libzstd-dev liblzma-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev
  libgdal-dev libproj-dev gdal-bin libeigen3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev libomp-14-dev
  libtorch-dev
  libyaml-cpp-dev libcli11-dev
  libboost-dev wrk curl
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libgif-dev xvfb xauth fonts-noto-color-emoji
  unzip zip python3 ccache
  python3-xarray python3-netcdf4 python3-numpy
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
