#!/usr/bin/env bash
# The LibTorch plugin resolves what it calls in the program that opens it:
# for each PROGRAM, lists the plugin's undefined symbols that neither the
# program exports nor a library the plugin links defines, and fails when
# there is one (that program's first network path would fail to open the plugin).
# Usage: check-plugin-symbols.sh PLUGIN PROGRAM...
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
. "$(dirname "$0")/lib/input_files.sh"
check_command_line "Usage: $0 PLUGIN PROGRAM...

Lists, for each PROGRAM, the symbols the LibTorch PLUGIN calls that the program does not export; exits 1
when one lacks any, or with one error line naming a file that cannot be read." "" "$@"
[ $# -ge 2 ] || command_line_error "PLUGIN and at least one PROGRAM are required"
plugin=$1
shift
for file in "$plugin" "$@"; do require_regular_file "$file"; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The dynamic symbols of one file (nm OPTIONS FILE), or one error line
# naming the file when nm cannot read it.
symbols() {
  local file=${*: -1} why
  if ! nm -D "$@" > "$work/nm.out" 2> "$work/nm.err"; then
    why=$(head -n1 "$work/nm.err")
    why=${why##*: }
    input_error "$file: cannot list its dynamic symbols (${why:-not an object file})"
  fi
  cat "$work/nm.out"
}
defined() {  # the dynamic symbols a file defines, without versions
  symbols --defined-only "$1" | awk 'NF == 3 {print $3}' | sed 's/@.*//'
}
libraries() {
  local why
  if ! ldd "$1" > "$work/ldd.out" 2>&1; then
    why=$(head -n1 "$work/ldd.out")
    input_error "$1: cannot list the libraries it links (${why##*: })"
  fi
  awk '/=> \// {print $3}' "$work/ldd.out" | sort -u
}

symbols --undefined-only "$plugin" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u > "$work/wanted"
# What the plugin's own shared libraries define; the rest must come from
# the program.
libraries "$plugin" > "$work/linked"
while IFS= read -r library; do defined "$library"; done < "$work/linked" | sort -u > "$work/libraries"
comm -23 "$work/wanted" "$work/libraries" > "$work/from_program"
status=0
for program in "$@"; do
  defined "$program" | sort -u > "$work/offered"
  comm -23 "$work/from_program" "$work/offered" > "$work/missing"
  if [ -s "$work/missing" ]; then
    echo "$(basename "$program") lacks $(wc -l < "$work/missing") symbols the plugin calls:"
    c++filt < "$work/missing" | sed -n 1,20p
    status=1
  fi
done
exit $status
