#!/usr/bin/env bash
# Fails when a call that creates, replaces, links or renames a file appears in
# src/, apps/ or bench/ outside the writer home (core's other files
# included): every file a run writes is checked, locked and filled there
# (docs/CONVENTIONS.md, "Files written -> whole or not at all"), so a writer
# that bypasses it would skip those checks. Tests and their fixtures are not
# looked at. It reads names, not what the compiler made: a call a library's
# inline code makes, a spelling the preprocessor pastes together or a
# function reached through a pointer it never names is not seen
# (check-raw-calls.sh holds the first outside core).
set -euo pipefail

usage="Usage: check-file-writes.sh [SOURCE_ROOT]

Lists every file-writing call (a stream, buffer or C file that may write, an
open that creates or writes or takes its flags in a variable, a rename, copy,
link or truncation, a GDAL or Qt file creation, a GDAL program that writes) in
src/, apps/ and bench/ that lies outside the writer home, and exits 1 when
there is one. SOURCE_ROOT defaults to the checkout holding this script."
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/command_line.sh
source "$here/lib/command_line.sh"
check_command_line "$usage" "" "$@"
(($# <= 1)) || command_line_error "at most one SOURCE_ROOT"
root=${1:-$here/..}
[[ -d $root/src/qorv ]] || command_line_error "$root holds no src/qorv"
cd "$root"

# The writer home: the only files that may open a file for writing, and why.
home=(
  src/qorv/core/writes/part_files.cpp       # PartFile, write_file_atomically, reserve_space
  src/qorv/core/writes/file_lock.cpp        # lock files
  src/qorv/core/writes/created_folders.cpp  # an output's folders, undone on failure
  src/qorv/core/writes/quiet_output.cpp     # standard output sent to the null device
  src/qorv/core/writes/gdal_creates.cpp     # the raster creations by name, filled in a PartFile or in memory
  src/qorv/core/writes/replaced_sidecars.cpp # what GDAL read beside a file an output replaced, removed after it
)

# One rule per kind of call: an extended regular expression a statement
# matches, and, after "@@", one that clears it again (a mode or flags that
# only read, written out in the call).
nonmember='(^|[^A-Za-z0-9_.>:])(::)?'
# A call in an expression (after "=", "(", ",", an operator, "return" or at
# the start of a statement), not a method's declaration; or a global one.
called='(^[^:]*:[0-9]+:[[:space:]]*|[=(,!&|?{}][[:space:]]*|return[[:space:]]+|[^A-Za-z0-9_.>:]::)'
rules=(
  # C++ streams and buffers that can write, opened by name.
  '\b(std::)?(w?ofstream|basic_ofstream|w?fstream|basic_fstream|w?filebuf|basic_filebuf)\b'
  # C files, unless the mode is a literal that only reads (a mode in a
  # variable may write).
  "\b(std::)?(fopen|fopen64|fdopen|freopen)[[:space:]]*\(@@\b(std::)?(fopen|fopen64|fdopen|freopen)[[:space:]]*\([^;]*,[[:space:]]*\"r[be]*\"[[:space:]]*\)"
  # open(): flags that write, or flags in a variable (no O_ constant seen).
  "${nonmember}(open|openat|open64|openat2)[[:space:]]*\([^;]*\bO_(CREAT|WRONLY|RDWR|TRUNC|APPEND)\b"
  "${called}(open|open64)[[:space:]]*\([^;,]*,[^;]*\)@@\bO_[A-Z]+\b|write_open_flags"
  "${called}(openat|openat2)[[:space:]]*\([^;,]*,[^;,]*,[^;]*\)@@\bO_[A-Z]+\b|write_open_flags"
  '\b(creat|mkstemp|mkostemp|mkstemps|tmpfile|mkdtemp|mkdir|mkdirat|mkfifo|mkfifoat|mknod|mknodat)[[:space:]]*\('
  # A raw function taken by address (called later through the pointer), a
  # system call made by number, and a macro that names a raw call. An
  # enumerator of one of those names (`enum class E { system, ... }`) takes
  # no address.
  '(=|\(|,|\{|return)[[:space:]]*&?[[:space:]]*(std::|::)?(open|open64|openat|openat64|creat|creat64|fopen|fopen64|freopen|fdopen|shm_open|syscall|system|popen|rename|renameat|mkdir|mkdtemp|mkstemp|execv|execve|execvp|execvpe|execveat|posix_spawnp?|wordexp)[[:space:]]*[;,)}]@@\benum([[:space:]]+(class|struct))?[[:space:]]+[A-Za-z_][A-Za-z0-9_]*([[:space:]]*:[^{]*)?[[:space:]]*\{[^&(}]*\}'
  '\bsyscall[[:space:]]*\('
  '^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*define\b.*\b(fopen|fopen64|freopen|fdopen|popen|open|open64|openat|creat|mkdir|mkdtemp|system|syscall|posix_spawnp?|exec[lv]p?e?|execveat|wordexp|shm_open|rename)\b'
  # The C library's own names for its opens, commands and creations, and
  # the shared-memory files.
  '\b(_IO_(fopen|fdopen|file_fopen|file_open|popen|proc_open)|__(open|open64|openat|openat64|creat)(_2|_nocancel)?|__libc_system|__mktemp|__xmknod(at)?)\b'
  '\b(shm_open|sem_open)[[:space:]]*\('
  # Commands run.
  '\b(std::)?(system|popen|posix_spawn|posix_spawnp|execv|execve|execvp|execvpe|execveat|execl|execle|execlp|fexecve|wordexp)[[:space:]]*\(|\bQProcess\b'
  '\brename(at|at2)?[[:space:]]*\('
  # Links and size changes by name.
  '\b(filesystem|fs)::(copy|copy_file|copy_symlink|resize_file|create_symlink|create_hard_link|create_directory_symlink|create_directory|create_directories)\b'
  # ... which the rule above sees under the one alias the code uses, fs;
  # another alias, a using-directive or the experimental library would hide
  # them.
  '\bexperimental::filesystem\b'
  '\bnamespace[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*=[[:space:]]*(::)?std::filesystem\b@@\bnamespace[[:space:]]+fs[[:space:]]*=[[:space:]]*(::)?std::filesystem[[:space:]]*;'
  '\busing[[:space:]]+namespace[[:space:]]+((::)?std::)?filesystem\b'
  "${nonmember}(link|linkat|symlink|symlinkat|truncate|truncate64)[[:space:]]*\([^;,]*,"
  # GDAL: creations, the programs that write a dataset, file copies and moves.
  '\bGDALCreate(Copy|MultiDimensional)?[[:space:]]*\('
  '(->|\.)[[:space:]]*Create(Copy|MultiDimensional)?[[:space:]]*\('
  # A driver's own creation members, and overviews written beside a raster.
  '\bpfn(Create|CreateCopy|CreateEx|CreateMultiDimensional|Delete|Rename|CopyFiles)\b'
  '\b(GDAL)?BuildOverviews(Ex)?[[:space:]]*\('
  '\bGDAL(Translate|Warp|VectorTranslate|BuildVRT|DEMProcessing|Nearblack|Grid|Rasterize|MultiDimTranslate|Footprint|CopyDatasetFiles|RenameDataset)[[:space:]]*\('
  '\b(CPLCopyFile|CPLCopyTree|CPLMoveFile|VSIRename|VSICopyFile|VSISync)[[:space:]]*\('
  "\bVSIFOpen(Ex)?L[[:space:]]*\(@@\bVSIFOpen(Ex)?L[[:space:]]*\([^;]*,[[:space:]]*\"r[b]?\"[[:space:]]*[,)]"
  # Qt: files opened to write, saved, copied, renamed or linked.
  '\b(QSaveFile|QImageWriter|QPdfWriter)\b|\b(QIODevice|QIODeviceBase|QFile|QFileDevice)::(OpenModeFlag::)?(WriteOnly|ReadWrite|Append|Truncate|NewOnly)\b|(\.|->)(mkdir|mkpath)[[:space:]]*\(|\bQFile::(copy|rename|link)\b|\bsaveFileContent\b'
  '\.save[[:space:]]*\('
  '\b(nc_create|nc__create|nc_create_par|H5Fcreate)[[:space:]]*\('
  '\bTIFFOpenW?[[:space:]]*\(@@\bTIFFOpenW?[[:space:]]*\([^;]*,[[:space:]]*"r[^"wa+]*"'
  '\bTIFF(Fd|Client)Open(Ext)?[[:space:]]*\('
)

is_home() {
  local f
  for f in "${home[@]}"; do [[ $1 == "$f" ]] && return 0; done
  return 1
}

# Every statement outside the home, "<file>:<line>:<text>", preprocessor
# lines but #define left out (they name calls without making them; a macro
# makes its call wherever it is used).
all=$(mktemp)
hits=$(mktemp)
trap 'rm -f "$all" "$hits"' EXIT
while IFS= read -r file; do
  is_home "$file" && continue
  awk -f "$here/lib/source_statements.awk" "$file" | grep -Ev '^[0-9]+:[[:space:]]*#[[:space:]]*(include|if|ifdef|ifndef|elif|else|endif|pragma|undef|error|warning|line)\b' | sed "s#^#$file:#" || true
done < <(find src apps bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) | sort) >"$all"

for rule in "${rules[@]}"; do
  match=${rule%%@@*}
  clear=
  if [[ $rule == *@@* ]]; then clear=${rule#*@@}; fi
  grep -E -- "$match" "$all" | { if [[ -n $clear ]]; then grep -Ev -- "$clear"; else cat; fi; } >>"$hits" || true
done
found=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  code=${rest#*:}
  code=${code#"${code%%[![:space:]]*}"}
  printf '%s:%s: %s\n' "$file" "${rest%%:*}" "$(tr -s ' ' <<<"$code")"
  found=1
done < <(sort -t: -k1,1 -k2,2n -u "$hits")

if ((found)); then
  printf '%s\n' "error: the calls above write files outside the writer home; write through core::PartFile," \
    "core::write_file_atomically or interop::write_whole_file (docs/CONVENTIONS.md)" >&2
  exit 1
fi
