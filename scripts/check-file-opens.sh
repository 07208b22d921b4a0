#!/usr/bin/env bash
# Every file a run opens to read is opened in the reader home,
# src/qorv/core/opens/, which checks it as a named input first (no named
# pipe, device, socket or broken link; GDAL's drivers and network reads
# guarded). Lists each call in src/, apps/ and bench/ outside the home
# (core's other files included) that opens a file for reading (a C++ file
# stream or buffer, fopen for reading, open() for reading, the C library's
# internal opens, shm_open, dlopen, dlsym, QLibrary, GDAL's and OGR's opens
# and registration, GDAL's file handlers and a driver's open members named
# at all, GDAL's whole-file reads, the NetCDF, HDF5 and TIFF libraries'
# opens, a Qt file opened for reading, mmap of a named file, a system call
# by number, a raw open taken by address, a macro naming one) and exits 1
# when there is one. The code is read as statements, comments blanked
# (lib/source_statements.awk), so a call split over lines is seen whole.
# It reads names: a call a library's inline code makes, a spelling the
# preprocessor pastes together or a function reached through a pointer it
# never names is not seen (check-raw-calls.sh holds the first outside core).
# Usage: check-file-opens.sh [ROOT]
set -euo pipefail
. "$(dirname "$0")/lib/command_line.sh"
check_command_line "Usage: $0 [ROOT]

Lists every file-opening call for reading in ROOT's src/, apps/ and bench/ (ROOT defaults to this
checkout) that lies outside the reader home src/qorv/core/opens/; exits 1 when there is one." "" "$@"
[ $# -le 1 ] || command_line_error "at most one ROOT is taken"
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
[ -d "$root/src" ] || { printf 'error: %s: no src/ folder to check\n' "$root" >&2; exit 1; }

# file:line:text of every statement outside the home, comments blanked
# and the lines of a statement joined (lib/source_statements.awk), so a
# call split over lines is seen whole and a line that starts with "*" is
# code unless it lies in a block comment. (The writer home's lock,
# core/writes/file_lock.cpp, opens its lock file to hold a lock, not to
# read, and is checked with the writers.)
source_lines() {
  local folders=() file
  for f in src apps bench; do [ -d "$root/$f" ] && folders+=("$root/$f"); done
  while IFS= read -r -d '' file; do
    awk -f "$(dirname "$0")/lib/source_statements.awk" "$file" | sed "s#^#${file#"$root/"}:#"
  done < <(find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) \
    -not -path "$root/src/qorv/core/opens/*" -not -path "$root/src/qorv/core/writes/file_lock.cpp" -print0 | sort -z)
}

lines=$(mktemp)
trap 'rm -f "$lines"' EXIT
source_lines > "$lines"

found=0
report() {  # KIND, then the matching lines on standard input
  local kind=$1 line
  while IFS= read -r line; do
    printf '%s: %s outside the reader home\n' "${line%%:*}:$(cut -d: -f2 <<< "$line")" "$kind"
    found=1
  done
}

# C++ file streams that read (an output stream writes only).
report "a file stream opened to read" < <(grep -E '\b(std::)?(w?ifstream|basic_ifstream|w?fstream|basic_fstream|w?filebuf|basic_filebuf)\b' "$lines" | grep -Ev '^[^:]*:[0-9]+:[[:space:]]*#include' || true)
# fopen/freopen unless its mode is a literal that writes or appends.
report "fopen for reading" < <(grep -E '\b(std::)?(fopen|fopen64|freopen|fdopen)[[:space:]]*\(' "$lines" | grep -Ev '"[wa][bx+]*"' || true)
# open(): a global call, or any call with flags (a constant or a variable:
# a second argument), unless it writes (the writer home's write_open_flags)
# or names a folder. A method's declaration ("Container open(...)") is none.
report "open() for reading" < <(grep -E '(^[^:]*:[0-9]+:[[:space:]]*|[=(,!&|?{}][[:space:]]*|return[[:space:]]+|[^A-Za-z0-9_.>:])(::)?(open|open64|openat|openat2)[[:space:]]*\(' "$lines" |
  grep -E '::(open|open64|openat|openat2)[[:space:]]*\(|O_[A-Z]+|(^[^:]*:[0-9]+:[[:space:]]*|[=(,!&|?{}][[:space:]]*|return[[:space:]]+)(open|open64|openat|openat2)[[:space:]]*\([^;,]*,' |
  grep -Ev 'O_WRONLY|O_RDWR|O_CREAT|O_DIRECTORY|O_PATH|write_open_flags' || true)
report "dlopen" < <(grep -E '\bdl(m)?open[[:space:]]*\(' "$lines" || true)
# A function looked up by a name in a string calls what no check can read:
# the lookups are made in the home (core::library_symbol).
report "a symbol looked up by name" < <(grep -E '\bdlv?sym[[:space:]]*\(' "$lines" || true)
report "a Qt library loaded by name" < <(grep -E '\b(QLibrary|QPluginLoader)\b' "$lines" || true)
# The C library's own names for its opens, and the shared-memory files.
report "a C library's internal open" < <(grep -E '\b(_IO_(fopen|fdopen|file_fopen|file_open|popen|proc_open)|__(open|open64|openat|openat64)(_2|_nocancel)?|__nss_files_fopen)\b' "$lines" || true)
report "a shared-memory file opened" < <(grep -E '\b(shm_open|sem_open)\b' "$lines" || true)
report "a GDAL open" < <(grep -E '\b(GDALOpen|GDALOpenEx|GDALOpenShared|GDALIdentifyDriver|GDALIdentifyDriverEx|GDALAllRegister|OGROpen|OGROpenShared|OGR_Dr_Open)[[:space:]]*\(|GDALDataset::Open[[:space:]]*\(|\bGDALOpenInfo\b' "$lines" || true)
report "a GDAL file opened to read" < <(grep -E '\bVSIFOpen(Ex)?L?[[:space:]]*\(' "$lines" | grep -Ev '"[wa][bx+]*"' || true)
# GDAL's file handlers and a driver's open member are what its opens call:
# reached directly they skip the guards (core/opens/gdal_guards.cpp), for
# a read and a write alike.
report "a GDAL file handler reached directly" < <(grep -E '\b(VSIFileManager|VSIFilesystemHandler)\b' "$lines" || true)
report "a GDAL driver's open called directly" < <(grep -E '\bpfn(Open|OpenWithDriverArg|Identify|IdentifyEx)\b' "$lines" || true)
report "a GDAL file read by name" < <(grep -E '\b(VSIIngestFile|CSLLoad|CSLLoad2|CPLParseXMLFile|GDALReadWorldFile|GDALLoadWorldFile|GDALReadWorldFile2|GDALReadTabFile|GDALLoadTabFile|GDALReadTabFile2|GDALLoadOziMapFile|GDALReadOziMapFile)[[:space:]]*\(' "$lines" || true)
report "a format library's open" < <(grep -E '\b(nc_open|nc__open|nc_open_par|H5Fopen|H5Fis_hdf5|H5Fis_accessible|TIFFOpen|TIFFOpenW|TIFFOpenExt|TIFFFdOpen|TIFFFdOpenExt|TIFFClientOpen|TIFFClientOpenExt)[[:space:]]*\(' "$lines" || true)
report "a Qt file opened to read" < <(grep -E '(QIODevice|QIODeviceBase|QFile|QFileDevice)::(OpenModeFlag::)?(ReadOnly|ReadWrite)|\bQImageReader\b|\bQMovie\b|QPixmap::load|QImage::load|\.load\([^)]*QString|\bgetOpenFileContent\b' "$lines" || true)
# Spellings that hide the call's name at the call: a system call made by
# number, a raw open taken by address to be called through the pointer (an
# enumerator of such a name takes none), a macro that names one.
report "a raw system call" < <(grep -E '\bsyscall[[:space:]]*\(' "$lines" || true)
report "a raw open taken by address" < <(grep -E '(=|\(|,|\{|return)[[:space:]]*&?[[:space:]]*(std::|::)?(open|open64|openat|openat64|fopen|fopen64|freopen|freopen64|fdopen|dlopen|dlmopen|dlsym|dlvsym|shm_open|syscall)[[:space:]]*[;,)}]' "$lines" | grep -Ev '\benum([[:space:]]+(class|struct))?[[:space:]]+[A-Za-z_][A-Za-z0-9_]*([[:space:]]*:[^{]*)?[[:space:]]*\{[^&(}]*\}' || true)
report "a macro naming a raw open" < <(grep -E '^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*define\b.*\b(fopen|fopen64|freopen|fdopen|open|open64|openat|dlopen|dlmopen|dlsym|dlvsym|shm_open|syscall|w?ifstream|w?fstream|filebuf)\b' "$lines" || true)
report "mmap of a named file" < <(grep -E '\bmmap(64)?[[:space:]]*\(' "$lines" | grep -Ev 'MAP_ANON|PROT_WRITE' || true)

if [ "$found" = 1 ]; then
  printf 'error: files are opened outside src/qorv/core/opens/: open them through core::open_input, core::InputStream, core::read_file, core::read_small_text, core::open_library or core::open_gdal\n' >&2
  exit 1
fi
