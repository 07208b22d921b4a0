#!/usr/bin/env bash
# scripts/check-raw-calls.sh against planted objects: every spelling of a raw
# open, creation, command, library load or look-up by name (a macro, a
# pointer to the function, a Qt open mode written in full, the C library's
# internal names, GDAL's file handlers, the experimental file system
# library under an alias, ...)
# compiled into a module's object is named; the same object in core, in a
# test or in the command-line object's one allowance passes.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
check_command_line "Usage: $0 CHECK_SCRIPT

Runs the raw-call check on planted objects; exits 1 when it misses a call or flags an allowed one." "" "$@"
[ $# -eq 1 ] || command_line_error "CHECK_SCRIPT is required"
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/planted.cpp" <<'CPP'
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wordexp.h>

#include <cstdio>
#include <cstdlib>
#include <experimental/filesystem>
#include <filesystem>
#include <fstream>

// Stand-ins for the libraries' own declarations.
struct QString;
struct QFile {
  explicit QFile(const QString& name);
  bool open(int mode);
};
extern "C" void* TIFFFdOpen(int fd, const char* name, const char* mode);
extern "C" int GDALBuildOverviews(void* ds, const char* how, int n, const int* levels, int bands, const int* list,
                                  void* progress, void* data);
extern "C" std::FILE* _IO_fopen(const char* name, const char* mode);
extern "C" int __open64(const char* name, int flags, ...);
struct QByteArray;
struct QLibrary {
  explicit QLibrary(const QString& name);
  bool load();
};
struct QFileDialog {
  static void saveFileContent(const QByteArray& content, const QString& name);
};
struct VSIVirtualHandle;
struct VSIFilesystemHandler {
  virtual VSIVirtualHandle* Open(const char* name, const char* access) = 0;
};
struct VSIFileManager {
  static VSIFilesystemHandler* GetHandler(const char* name);
};
struct GDALDataset {
  int BuildOverviews(const char* how, int n, const int* levels, int bands, const int* list, void* progress,
                     void* data, const char* const* options);
};
extern char** environ;
namespace xfs = std::experimental::filesystem;

#define RAW_OPEN std::fopen
using OpenFn = int (*)(const char*, int, ...);

void planted(const char* p, const QString& q, const QByteArray& bytes, char** argv, int fd, char* templ,
             wordexp_t* words, GDALDataset* ds) {
  std::FILE* a = RAW_OPEN(p, "wb");
  OpenFn raw = ::open;
  int b = raw(p, O_WRONLY | O_CREAT, 0600);
  long c = syscall(SYS_openat, AT_FDCWD, p, O_CREAT | O_WRONLY, 0600);
  QFile file(q);
  file.open(0x0002);
  void* t = TIFFFdOpen(fd, p, "w");
  char* d = mkdtemp(templ);
  std::filesystem::create_directories(p);
  ::mkdir(p, 0755);
  pid_t pid;
  posix_spawn(&pid, p, nullptr, nullptr, argv, environ);
  std::FILE* e = popen(p, "r");
  int f = std::system(p);
  execvp(p, argv);
  std::ifstream in(p);
  void* g = dlsym(RTLD_DEFAULT, "fopen");
  std::FILE* h = _IO_fopen(p, "wb");
  int i = __open64(p, O_WRONLY | O_CREAT, 0600);
  int j = shm_open(p, O_CREAT | O_RDWR, 0600);
  wordexp(p, words, 0);
  execveat(fd, p, argv, environ, 0);
  VSIVirtualHandle* k = VSIFileManager::GetHandler(p)->Open(p, "wb");
  GDALBuildOverviews(ds, "NEAREST", 0, nullptr, 0, nullptr, nullptr, nullptr);
  ds->BuildOverviews("NEAREST", 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  xfs::create_directories(p);
  QLibrary library(q);
  library.load();
  QFileDialog::saveFileContent(bytes, q);
  (void)a; (void)b; (void)c; (void)t; (void)d; (void)e; (void)f; (void)g; (void)h; (void)i; (void)j; (void)k;
}
CPP
c++ -std=c++20 -O0 -c "$tmp/planted.cpp" -o "$tmp/planted.o"
printf '#include <cstdio>\nint clean(std::FILE* f) { return std::fputs("x", f); }\n' >"$tmp/clean.cpp"
c++ -std=c++20 -O0 -c "$tmp/clean.cpp" -o "$tmp/clean.o"
want=("fopen" "open" "QFile::open(int)" "QFile::QFile(QString const&)" "TIFFFdOpen" "mkdtemp"
  "std::filesystem::create_directories" "mkdir" "posix_spawn" "popen" "system" "execvp"
  "std::basic_ifstream<char, std::char_traits<char> >::basic_ifstream(char const" "dlsym" "_IO_fopen" "__open64"
  "shm_open" "wordexp" "execveat" "VSIFileManager::GetHandler" "GDALBuildOverviews" "GDALDataset::BuildOverviews"
  "std::experimental::filesystem::v1::create_directories" "QLibrary::QLibrary(QString const&)" "QLibrary::load()"
  "QFileDialog::saveFileContent")

build=$tmp/build
place() {  # OBJECT_DIR...: a build holding the planted object in each, beside a clean module
  rm -rf "$build"
  mkdir -p "$build/CMakeFiles/qorv_utils.dir"
  cp "$tmp/clean.o" "$build/CMakeFiles/qorv_utils.dir/clean.cpp.o"
  local dir
  for dir in "$@"; do
    mkdir -p "$build/$dir"
    cp "$tmp/planted.o" "$build/$dir/planted.cpp.o"
  done
}

failures=0
run() {
  status=0
  "$check" "$build" >"$tmp/out" 2>"$tmp/err" || status=$?
}

# In a module, a program and a benchmark: each spelling named, for each.
for dir in CMakeFiles/qorv_format.dir/src apps/CMakeFiles/qorv_cli.dir bench/CMakeFiles/export_check.dir; do
  place "$dir"
  run
  if [[ $status -ne 1 ]] || [[ $(grep -c '^error: ' "$tmp/err") -ne 1 ]]; then
    echo "not refused ($status) in $dir"; cat "$tmp/out" "$tmp/err"; failures=$((failures + 1))
  fi
  for name in "${want[@]}"; do
    if ! grep -qF -- ": $name" "$tmp/out"; then
      echo "missed in $dir: $name"; failures=$((failures + 1))
    fi
  done
done
grep -F ': open: ' "$tmp/out" | grep -q 'a file opened outside core' || { echo "open not said as a file opened"; failures=$((failures + 1)); }

# In core, in a test and in a fuzz harness: nothing to say.
place CMakeFiles/qorv_core.dir/src tests/CMakeFiles/test_core.dir fuzz/CMakeFiles/fuzz_meta_json.dir
run
if [[ $status -ne 0 ]]; then
  echo "refused ($status) in core, tests and fuzz"; cat "$tmp/out" "$tmp/err"; failures=$((failures + 1))
fi

# The command-line object may open a file stream (CLI11's reader), nothing else.
place apps/CMakeFiles/qorv_apps_command_line.dir
run
if [[ $status -ne 1 ]] || grep -q 'basic_ifstream' "$tmp/out" || ! grep -qF ': fopen: ' "$tmp/out"; then
  echo "the allowance is not exactly the file stream ($status)"; cat "$tmp/out"; failures=$((failures + 1))
fi

# A build with no object is an error, not a pass.
rm -rf "$build" && mkdir -p "$build"
run
if [[ $status -ne 1 ]] || ! grep -q '^error: .*no compiled object' "$tmp/err"; then
  echo "an empty build passed ($status)"; cat "$tmp/err"; failures=$((failures + 1))
fi
((failures == 0))
