#!/usr/bin/env bash
# scripts/check-file-writes.sh against small trees: each kind of call it
# must catch (a line that starts with "*" included), planted outside the
# writer home (in core beside it too), fails it naming the line; the same call in the home, in a
# comment of either kind or in a test passes, and so do reads.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/command_line.sh"
check_command_line "Usage: $0 CHECK_SCRIPT

Runs the file-writes check on small planted trees; exits 1 when it misses a call or flags a harmless one." "" "$@"
[ $# -eq 1 ] || command_line_error "CHECK_SCRIPT is required"
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tree() {
  rm -rf "$tmp/root"
  mkdir -p "$tmp/root/src/qorv/core/writes" "$tmp/root/src/qorv/other" "$tmp/root/apps" "$tmp/root/bench" "$tmp/root/tests"
  printf 'int f() { return 0; }\n' >"$tmp/root/src/qorv/other/clean.cpp"
}

failures=0
expect() {
  local want=$1 what=$2 status=0
  "$check" "$tmp/root" >"$tmp/out" 2>&1 || status=$?
  if [[ $want == fail ]]; then
    if [[ $status -ne 1 ]] || ! grep -q "$3" "$tmp/out"; then
      echo "not caught ($status): $what"; cat "$tmp/out"; failures=$((failures + 1))
    fi
  elif [[ $status -ne 0 ]]; then
    echo "refused ($status): $what"; cat "$tmp/out"; failures=$((failures + 1))
  fi
}

calls=(
  'std::ofstream out(path);'
  'FILE* f = std::fopen(path, "wb");'
  'int fd = ::open(path, O_WRONLY | O_CREAT, 0666);'
  'int fd = openat(dir, name, O_RDWR);'
  'std::filesystem::rename(a, b);'
  '::rename(a, b);'
  'fs::copy_file(a, b);'
  'GDALDatasetH h = GDALCreate(drv, name, 1, 1, 1, GDT_Byte, nullptr);'
  'auto* ds = driver->CreateCopy(name, src, FALSE, nullptr, nullptr, nullptr);'
  'auto* ds = driver->Create(name, 1, 1, 1, GDT_Byte, nullptr);'
  'auto* ds = drv->CreateMultiDimensional(name, nullptr, nullptr);'
  'QSaveFile file(name);'
  'file.open(QIODevice::WriteOnly);'
  'image.save(name);'
  'GDALDatasetH o = GDALTranslate(name, src, options, nullptr);'
  'GDALDatasetH o = GDALWarp(name, nullptr, 1, &src, options, nullptr);'
  'CPLCopyFile(to, from);'
  'VSIRename(from, to);'
  'std::filesystem::create_symlink(a, b);'
  'link(a, b);'
  'truncate(path.c_str(), 0);'
  'std::basic_fstream<char> f(path);'
  'std::filebuf b; b.open(path, std::ios::out);'
  'file.open(QFile::WriteOnly);'
  'FILE* f = fopen(path, mode);'
  'VSILFILE* f = VSIFOpenL(name, mode);'
  'int fd = ::open(path, flags, 0644);'
  '*out = fopen(path, "wb");'
  '#define RAW_OPEN fopen'
  'auto raw = ::open; int fd = raw(path, O_WRONLY | O_CREAT, 0600);'
  'long fd = syscall(SYS_openat, AT_FDCWD, path, O_CREAT | O_WRONLY, 0600);'
  'file.open(QIODevice::OpenModeFlag::WriteOnly);'
  'TIFF* t = TIFFFdOpen(fd, name, "w");'
  'char* d = mkdtemp(templ);'
  'std::filesystem::create_directories(folder);'
  '::mkdir(path, 0755);'
  'QDir().mkpath(folder);'
  'posix_spawn(&pid, prog, nullptr, nullptr, argv, environ);'
  'FILE* p = popen(cmd, "r");'
  'std::system(cmd);'
  'execvp(prog, argv);'
  'QProcess::execute(prog, args);'
  'FILE* f = _IO_fopen(path, "wb");'
  'int fd = __open64(path, O_WRONLY | O_CREAT, 0600);'
  'int fd = shm_open(name, O_CREAT | O_RDWR, 0600);'
  'wordexp(words, &found, 0);'
  'execveat(dir, prog, argv, environ, 0);'
  'auto* ds = driver->pfnCreate(name, 1, 1, 1, GDT_Byte, nullptr);'
  'auto* ds = driver->pfnCreateCopy(name, src, FALSE, nullptr, nullptr, nullptr, nullptr);'
  'GDALBuildOverviews(ds, "NEAREST", 1, levels, 0, nullptr, nullptr, nullptr);'
  'ds->BuildOverviews("NEAREST", 1, levels, 0, nullptr, nullptr, nullptr);'
  'namespace xfs = std::experimental::filesystem;'
  'namespace stdfs = std::filesystem;'
  'using namespace std::filesystem;'
  'QFileDialog::saveFileContent(bytes, name);'
  'auto raw = std::fopen;'
  'auto run{&std::system};'
)
# Every call on a line of its own, from line 2: outside the home each line
# is named, in each place; in the home, in a comment of either kind or in a
# test none is.
planted() {
  { printf 'void g() {\n'; printf '  %s\n' "${calls[@]}"; printf '}\n'; } >"$1"
}
every_line=$(seq 2 $((${#calls[@]} + 1)) | tr '\n' ' ')
for where in src/qorv/other/w.cpp src/qorv/core/w.cpp apps/w.cpp bench/w.hpp; do
  tree
  planted "$tmp/root/$where"
  status=0
  "$check" "$tmp/root" >"$tmp/out" 2>&1 || status=$?
  got=$(sed -n "s#^$where:\([0-9]*\):.*#\1#p" "$tmp/out" | sort -nu | tr '\n' ' ')
  if [[ $status -ne 1 || $got != "$every_line" ]]; then
    echo "not caught ($status) in $where:"
    for i in "${!calls[@]}"; do grep -q "^$where:$((i + 2)):" "$tmp/out" || echo "  ${calls[i]}"; done
    failures=$((failures + 1))
  fi
done
tree
planted "$tmp/root/src/qorv/core/writes/part_files.cpp"
expect pass "every call in the home"
tree
{ printf '// %s\n' "${calls[@]}"; printf '/*\n'; printf ' * %s\n' "${calls[@]}"; printf ' */\n'; } >"$tmp/root/src/qorv/other/w.cpp"
planted "$tmp/root/tests/w.cpp"
expect pass "every call in a comment or a test"
# A call whose arguments run over lines, and one after a trailing comment.
tree
printf 'void g() {\n  int fd = ::open(path.c_str(),\n                O_WRONLY | O_CREAT, 0666);\n}\n' >"$tmp/root/src/qorv/other/w.cpp"
expect fail "a call over two lines" "src/qorv/other/w.cpp:2:"
tree
printf 'int x = 1;  // not rename(a, b)\nvoid g() { rename(a, b); }\n' >"$tmp/root/src/qorv/other/w.cpp"
expect fail "a call after a trailing comment" "src/qorv/other/w.cpp:2:"
tree
printf 'int x = 1;  // not rename(a, b)\n' >"$tmp/root/src/qorv/other/w.cpp"
expect pass "a call named in a trailing comment"
for read in 'std::ifstream in(path);' 'FILE* f = std::fopen(path, "rb");' 'int fd = ::open(path, O_RDONLY);' \
  'std::int64_t k = truncate(v);' 'static Container open(const fs::path& p, int flags);' \
  'VSILFILE* f = VSIFOpenL(name, "rb");' 'const char* u = "http://host/x"; int y = 1;' \
  'namespace fs = std::filesystem;' 'std::copy(a.begin(), a.end(), out);' \
  'enum class ReadBy { system, gdal };' 'enum Step : int { open, rename };'; do
  tree
  printf 'void g() { %s }\n' "$read" >"$tmp/root/src/qorv/other/r.cpp"
  expect pass "$read (a read)"
done
# Every call above planted in a copy of this checkout's own tree: the check
# names each planted line and nothing else.
source_root=$(cd "$(dirname "$check")/.." && pwd)
rm -rf "$tmp/root"
mkdir -p "$tmp/root"
cp -r "$source_root/src" "$source_root/apps" "$source_root/bench" "$tmp/root/"
{
  printf 'void planted() {\n'
  printf '  %s\n' "${calls[@]}"
  printf '}\n'
} >"$tmp/root/src/qorv/planted.cpp"
status=0
"$check" "$tmp/root" >"$tmp/out" 2>/dev/null || status=$?
want=$(seq 2 $((${#calls[@]} + 1)) | tr '\n' ' ')
got=$(sed -n 's#^src/qorv/planted.cpp:\([0-9]*\):.*#\1#p' "$tmp/out" | sort -n | tr '\n' ' ')
others=$(grep -vc '^src/qorv/planted.cpp:' "$tmp/out" || true)
if [[ $status -ne 1 || $got != "$want" || $others -ne 0 ]]; then
  echo "in a copy of the tree ($status): flagged lines \"$got\", not \"$want\"; $others other lines"; cat "$tmp/out"
  failures=$((failures + 1))
fi
((failures == 0))
