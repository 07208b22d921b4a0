#!/usr/bin/env bash
# check-file-opens.sh finds each kind of file-opening call for reading in a
# planted tree, and passes what writes, names a folder, maps memory or is
# only a comment or a method named open.
# Usage: check_file_opens_test.sh CHECK_SCRIPT
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
check_command_line "Usage: $0 CHECK_SCRIPT

Runs the file-opens check on a planted tree; exits 1 when it misses a call or flags a harmless one." "" "$@"
[ $# -eq 1 ] || command_line_error "CHECK_SCRIPT is required"
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/qorv/core/opens" "$tree/apps" "$tree/bench"
# Line N of the planted file is flagged exactly when it is listed in $want.
cat > "$tree/src/planted.cpp" <<'CPP'
#include <fstream>
  std::ifstream in(p);
  std::ofstream out(p);
  FILE* a = fopen(p, "rb");
  FILE* b = fopen(p, "wb");
  int fd = ::open(p, O_RDONLY | O_CLOEXEC);
  int fw = ::open(p, O_WRONLY | O_CREAT, 0644);
  int fdir = ::open(p, O_RDONLY | O_DIRECTORY);
  void* h = dlopen("x.so", RTLD_NOW);
  GDALDatasetH d = GDALOpen(p, GA_ReadOnly);
  GDALDataset* e = GDALDataset::Open(p, GDAL_OF_RASTER);
  GDALOpenEx(p, 0, nullptr, nullptr, nullptr);
  GDALAllRegister();
  VSILFILE* v = VSIFOpenL(p, "rb");
  VSILFILE* vw = VSIFOpenL(p, "wb");
  file.open(QIODevice::ReadOnly);
  void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  void* anon = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // std::ifstream in(p); in a comment
  static Container open(const std::filesystem::path& p);
  Container c = Container::open(p);
  std::fstream both(p);
CPP
want="2 4 6 9 10 11 12 13 14 16 17 22"
printf 'std::ifstream in(p);\n' > "$tree/src/qorv/core/opens/home.cpp"  # the home itself may
set +e
out=$("$check" "$tree" 2>/dev/null)
status=$?
set -e
got=$(sed -n 's#^src/planted.cpp:\([0-9]*\):.*#\1#p' <<< "$out" | sort -n | tr '\n' ' ' | sed 's/ $//')
fail=0
[ "$status" = 1 ] || { printf 'error: the check exited %s on a tree with opening calls, not 1\n' "$status" >&2; fail=1; }
[ "$got" = "$want" ] || { printf 'error: the check flagged lines "%s", not "%s"\n' "$got" "$want" >&2; fail=1; }
if grep -q 'opens/home.cpp' <<< "$out"; then printf 'error: the check flagged the home\n' >&2; fail=1; fi
exit "$fail"
