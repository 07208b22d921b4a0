#!/usr/bin/env bash
# The LibTorch plugin resolves what it calls in the program that opens it:
# for each PROGRAM, lists the plugin's undefined symbols that neither the
# program exports nor a library the plugin links defines, and fails when
# there is one (that program's first network path would fail to open the plugin).
# Usage: check-plugin-symbols.sh PLUGIN PROGRAM...
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
check_command_line "Usage: $0 PLUGIN PROGRAM...

Lists, for each PROGRAM, the symbols the LibTorch PLUGIN calls that the program does not export; exits 1
when one lacks any." "" "$@"
[ $# -ge 2 ] || command_line_error "PLUGIN and at least one PROGRAM are required"
plugin=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

defined() {  # the dynamic symbols the files define, without versions
  nm -D --defined-only "$@" 2>/dev/null | awk 'NF == 3 {print $3}' | sed 's/@.*//'
}
libraries() {
  ldd "$@" | awk '/=> \// {print $3}' | sort -u
}

nm -D --undefined-only "$plugin" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u > "$work/wanted"
# What the plugin's own shared libraries define; the rest must come from
# the program.
defined $(libraries "$plugin") | sort -u > "$work/libraries"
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
