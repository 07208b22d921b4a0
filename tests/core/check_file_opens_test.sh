#!/usr/bin/env bash
# check-file-opens.sh finds each kind of file-opening call for reading in a
# planted tree (one split over lines, one on a line that starts with "*",
# the C library's internal names, a name looked up at run time, a GDAL
# handler or driver member reached directly, a raw open taken by address),
# and passes what writes, names a folder, maps memory, is only a comment or
# a method named open, or looks a symbol up through the home.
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
  int fo = open(p, flags);
  OGRDataSourceH o = OGROpen(p, FALSE, nullptr);
  int ok = VSIIngestFile(nullptr, p, &b, &n, -1);
  char** l = CSLLoad(p);
  nc_open(p, NC_NOWRITE, &id);
  hid_t h5 = H5Fopen(p, H5F_ACC_RDONLY, H5P_DEFAULT);
  TIFF* t = TIFFOpen(p, "r");
  void* h2 = dlopen(
      name, RTLD_NOW);
  *fp = fopen(p, "r");
  /* a block comment
   * std::ifstream in(p);
   */
  Container open(const std::filesystem::path& p, int flags);
  std::filebuf fb; fb.open(p, std::ios::in);
  const char* u = "http://host/x"; int y = 1;
  file.open(QIODeviceBase::ReadOnly);
  TIFF* t2 = TIFFFdOpen(fd, p, "r");
  file.open(QIODevice::OpenModeFlag::ReadOnly);
  long s = syscall(SYS_openat, AT_FDCWD, p, O_RDONLY);
  auto raw = ::open; int r = raw(p, O_RDONLY);
#define RAW_READ std::fopen
  void* f = dlsym(RTLD_DEFAULT, "fopen");
  void* g = dlvsym(h, "open", "GLIBC_2.2.5");
  FILE* i = _IO_fopen(p, "rb");
  int j = __open64(p, O_RDONLY);
  int k = shm_open(name, O_RDONLY, 0);
  VSIVirtualHandle* w = VSIFileManager::GetHandler(p)->Open(p, "wb");
  GDALDataset* x = driver->pfnOpen(&info);
  QLibrary lib(name); lib.load();
  QFileDialog::getOpenFileContent(filter, done);
  auto raw_c = std::fopen;
  auto raw_l{&::dlopen};
  void* entry = core::library_symbol(h, "entry");
  enum class Step { open, fopen };
CPP
want="2 4 6 9 10 11 12 13 14 16 17 22 23 24 25 26 27 28 29 30 32 37 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55"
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
# The same planted file in a copy of this checkout's own tree: the check
# names the same lines and nothing else.
source_root=$(cd "$(dirname "$check")/.." && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$tree" "$copy"' EXIT
cp -r "$source_root/src" "$source_root/apps" "$source_root/bench" "$copy/"
cp "$tree/src/planted.cpp" "$copy/src/planted.cpp"
set +e
out=$("$check" "$copy" 2>/dev/null)
status=$?
set -e
got=$(sed -n 's#^src/planted.cpp:\([0-9]*\):.*#\1#p' <<< "$out" | sort -n | tr '\n' ' ' | sed 's/ $//')
others=$(grep -v '^src/planted.cpp:' <<< "$out" | grep -c . || true)
[ "$status" = 1 ] && [ "$got" = "$want" ] && [ "$others" = 0 ] ||
  { printf 'error: in a copy of the tree the check exited %s and flagged lines "%s" (not "%s") and %s others\n' \
      "$status" "$got" "$want" "$others" >&2; fail=1; }
exit "$fail"
