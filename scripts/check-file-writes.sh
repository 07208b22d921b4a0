#!/usr/bin/env bash
# Fails when a call that creates, replaces or renames a file appears in
# src/, apps/ or bench/ outside the writer home: every file a run writes is
# checked, locked and filled there (docs/CONVENTIONS.md, "Files written ->
# whole or not at all"), so a writer that bypasses it would skip those
# checks. Tests and their fixtures are not looked at.
set -euo pipefail

usage="Usage: check-file-writes.sh [SOURCE_ROOT]

Lists every file-writing call (a stream or C file opened for writing, an open
that creates or writes, a rename or copy, a GDAL or Qt file creation) in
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
  src/qorv/core/writes/quiet_output.cpp     # standard output sent to the null device
  src/qorv/core/writes/gdal_creates.cpp     # the raster creations by name, filled in a PartFile or in memory
)

# One extended regular expression per kind of call.
patterns=(
  '\bofstream\b|\bstd::fstream\b|\bbasic_ofstream\b'
  '\b(fopen|fdopen|freopen|popen)[[:space:]]*\([^;]*"[^"]*[wa+][^"]*"'
  '\b(open|openat|open64|openat2)[[:space:]]*\([^;]*\bO_(CREAT|WRONLY|RDWR|TRUNC|APPEND)\b'
  '\b(creat|mkstemp|mkostemp|mkstemps|tmpfile)[[:space:]]*\('
  '\brename(at|at2)?[[:space:]]*\('
  '\b(filesystem|fs)::(copy|copy_file|copy_symlink|resize_file)\b'
  '\bGDALCreate(Copy|MultiDimensional)?[[:space:]]*\('
  '(->|\.)[[:space:]]*Create(Copy|MultiDimensional)?[[:space:]]*\('
  '\bVSIFOpen(Ex)?L[[:space:]]*\([^;]*"[^"]*[wa+][^"]*"'
  '\b(QSaveFile|QImageWriter|QPdfWriter)\b|QIODevice::(WriteOnly|ReadWrite|Append|Truncate)|\bQFile::(copy|rename|link)\b'
  '\.save[[:space:]]*\('
  '\b(nc_create|nc__create|H5Fcreate)[[:space:]]*\('
)
joined=$(IFS='|'; printf '%s' "${patterns[*]}")

is_home() {
  local f
  for f in "${home[@]}"; do [[ $1 == "$f" ]] && return 0; done
  return 1
}

# Each statement on one line, led by the number of its first line, so a call
# whose arguments run over several lines is matched whole; comments and
# preprocessor lines name calls without making them.
statements() {
  awk '
    /^[[:space:]]*(\/\/|\*|\/\*|#)/ { next }
    {
      line = $0
      sub(/[[:space:]]+\/\/.*$/, "", line)
      if (text == "") first = NR
      text = text " " line
      if (line ~ /[;{}][[:space:]]*$/ || ++parts >= 8) { print first ":" text; text = ""; parts = 0 }
    }
    END { if (text != "") print first ":" text }
  ' "$1"
}

found=0
while IFS= read -r file; do
  is_home "$file" && continue
  while IFS= read -r hit; do
    code=${hit#*:}
    code=${code#"${code%%[![:space:]]*}"}
    printf '%s:%s: %s\n' "$file" "${hit%%:*}" "$(tr -s ' ' <<<"$code")"
    found=1
  done < <(statements "$file" | grep -E -- "$joined" || true)
done < <(find src apps bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)

if ((found)); then
  printf '%s\n' "error: the calls above write files outside the writer home; write through core::PartFile," \
    "core::write_file_atomically or interop::write_whole_file (docs/CONVENTIONS.md)" >&2
  exit 1
fi
