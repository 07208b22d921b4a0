#!/usr/bin/env bash
# The gate the compiler holds: every object a build compiled outside core
# (the modules, the programs and the benchmarks; tests and fuzz harnesses
# are not looked at) is listed with each function of the lists below it
# calls that opens, creates, writes, renames, links or truncates a file,
# makes a folder or a temporary file, runs a command, loads a library or
# looks a symbol up by name. A call of a listed function leaves its symbol
# in the object however the source spells it (a macro, a namespace alias,
# a pointer to the function, a wrapper of the system call, a library's
# inline code).
# What it cannot see: core's own objects (the source scripts hold core
# outside its homes); a function left off the lists; a function reached
# with no symbol of its own, through a name looked up at run time (dlsym
# itself is listed; core::library_symbol is the home's look-up), a
# library's virtual table or function-pointer member (a GDAL file
# handler's Open, a driver's pfnCreate) or a system call by number
# (syscall is left to the source scripts, see below). The source scripts
# (check-file-writes.sh, check-file-opens.sh) name the file and line of
# the spellings they know, and refuse naming a GDAL handler or member.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/command_line.sh
source "$here/lib/command_line.sh"
# shellcheck source=lib/input_files.sh
source "$here/lib/input_files.sh"
check_command_line "Usage: check-raw-calls.sh BUILD_DIR

Lists every call of BUILD_DIR's objects outside core (modules, programs, benchmarks) to a function that
opens, creates, writes, renames, links or truncates a file, makes a folder or a temporary file, runs a
command or loads a library by name, and exits 1 when there is one." "" "$@"
(($# == 1)) || command_line_error "BUILD_DIR is required"
build=$1
require_folder "$build"

# C functions, by kind. `syscall` is not among them: libstdc++'s own waits
# (std::jthread, std::atomic::wait) call it inline for the futex, so the
# source checks hold it (a call, a macro or a pointer naming it).
c_calls=(
  "a file opened:fopen fopen64 freopen freopen64 fdopen open open64 __open_2 __open64_2 openat openat64
    __openat_2 __openat64_2 creat creat64 open_by_handle_at _IO_fopen _IO_fdopen _IO_file_fopen _IO_file_open
    __open __open64 __open_nocancel __open64_nocancel __nss_files_fopen"
  "a shared-memory file opened:shm_open sem_open"
  "a temporary file:mkstemp mkstemp64 mkostemp mkostemp64 mkstemps mkstemps64 mkostemps mkostemps64 mkdtemp
    tmpfile tmpfile64 tmpnam tmpnam_r tempnam mktemp __mktemp"
  "a folder or node made:mkdir mkdirat mkfifo mkfifoat mknod mknodat __xmknod __xmknodat"
  "a file renamed, linked or cut:rename renameat renameat2 link linkat symlink symlinkat truncate truncate64"
  "a command run:system popen posix_spawn posix_spawnp execv execve execvp execvpe execl execle execlp fexecve
    execveat wordexp __libc_system _IO_popen _IO_proc_open"
  "a library loaded by name:dlopen dlmopen"
  "a symbol looked up by name:dlsym dlvsym"
  "a GDAL file opened or made:GDALOpen GDALOpenEx GDALOpenShared GDALCreate GDALCreateCopy
    GDALCreateMultiDimensional GDALIdentifyDriver GDALIdentifyDriverEx GDALAllRegister OGROpen OGROpenShared
    OGR_Dr_Open VSIFOpenL VSIFOpenExL VSIFOpenEx2L VSIRename VSIMkdir VSIMkdirRecursive CPLCopyFile CPLCopyTree
    CPLMoveFile VSICopyFile VSISync VSIIngestFile CSLLoad CSLLoad2 CPLParseXMLFile CPLSerializeXMLTreeToFile
    GDALTranslate GDALWarp GDALVectorTranslate GDALBuildVRT GDALDEMProcessing GDALNearblack GDALGrid
    GDALRasterize GDALMultiDimTranslate GDALFootprint GDALCopyDatasetFiles GDALRenameDataset GDALReadWorldFile
    GDALLoadWorldFile GDALReadWorldFile2 GDALReadTabFile GDALLoadTabFile GDALReadTabFile2 GDALLoadOziMapFile
    GDALReadOziMapFile GDALBuildOverviews GDALBuildOverviewsEx"
  "a format library's file opened or made:TIFFOpen TIFFOpenW TIFFOpenExt TIFFOpenWExt TIFFFdOpen TIFFFdOpenExt
    TIFFClientOpen TIFFClientOpenExt nc_create nc__create nc_create_par nc_open nc__open nc_open_par H5Fcreate
    H5Fopen H5Fis_hdf5 H5Fis_accessible EGifOpenFileName EGifOpenFileHandle DGifOpenFileName DGifOpenFileHandle"
)
# C++ functions and classes, by kind: extended regular expressions over the
# demangled name ("vtable for" and "VTT for" forms included).
cxx_calls=(
  "a file stream opened by name:^std::(basic_(i|o)?fstream|basic_filebuf|__basic_file)<.*>::(open|basic_(i|o)?fstream)\((char const|wchar_t const|std::__cxx11::basic_string|std::(experimental::)?filesystem)"
  "a folder, copy, link or rename:^std::(experimental::filesystem::v1|filesystem)::(__cxx11::)?(create_directory|create_directories|copy|copy_file|copy_symlink|create_symlink|create_hard_link|create_directory_symlink|rename|resize_file)\("
  "a Qt file opened or made:^(QFile|QFileDevice|QSaveFile|QImageWriter|QImageReader|QPdfWriter|QMovie|QSettings|QTemporaryFile|QTemporaryDir|QLockFile|QTextDocumentWriter|QProcess)::|^Q(Image|Pixmap|Picture)::(save|load)\(|^Q(Image|Pixmap|Icon)::Q(Image|Pixmap|Icon)\(QString const&|^QDir::(mkdir|mkpath|rename)\(|^QFileDialog::(saveFileContent|getOpenFileContent)\("
  "a Qt library loaded by name:^(QLibrary|QPluginLoader)::"
  "a GDAL file opened or made:^GDALDriver::(Create|CreateCopy|CreateMultiDimensional|Delete|Rename|CopyFiles)\(|^GDALDataset::Open\(|^GDALOpenInfo::GDALOpenInfo\(|^GDAL(Dataset|RasterBand)::BuildOverviews\("
  "a GDAL file handler reached directly:^VSIFileManager::"
  "a LibTorch file read or written:^torch::serialize::(OutputArchive::save_to|InputArchive::load_from)\((std::__cxx11::basic_string|char const\*)|^torch::jit::load\(std::__cxx11::basic_string|^caffe2::serialize::PyTorchStream(Reader|Writer)::PyTorchStream(Reader|Writer)\(std::__cxx11::basic_string"
)
# The one allowance. CLI11 reads a configuration file with a file stream
# in its own headers (CLI/ConfigFwd.hpp); its parse is instantiated in one
# object, apps/command_line.cpp's, and the stream opens only for an option
# made with set_config, which no program makes (checked below).
allowed_target=qorv_apps_command_line
allowed_kind="a file stream opened by name"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# kind<TAB>name for every C function above.
for entry in "${c_calls[@]}"; do
  kind=${entry%%:*}
  for name in ${entry#*:}; do printf '%s\t%s\n' "$kind" "$name"; done
done >"$work/c_calls"

# Every object outside core, as "<target>\t<object>".
find "$build" -type f -name '*.o' -path '*/CMakeFiles/*.dir/*' \
  -not -path "$build/tests/*" -not -path "$build/fuzz/*" -not -path '*/CMakeFiles/qorv_core.dir/*' \
  -not -path "$build/CMakeFiles/[0-9]*" -not -path '*/CMakeFiles/CMakeScratch/*' -print | sort >"$work/objects"
if [[ ! -s $work/objects ]]; then
  printf 'error: %s: no compiled object to check (build it first)\n' "$build" >&2
  exit 1
fi

found=0
while IFS= read -r object; do
  target=${object%%.dir/*}
  target=${target##*/CMakeFiles/}
  rel=${object#"$build"/}
  if ! nm -u "$object" >"$work/nm" 2>"$work/nm.err"; then
    printf 'error: %s: cannot list its symbols (%s)\n' "$rel" "$(head -n1 "$work/nm.err")" >&2
    exit 1
  fi
  awk '{print $NF}' "$work/nm" >"$work/names"
  # C names: exact matches.
  awk -F'\t' 'NR == FNR { kind[$2] = $1; next } ($1 in kind) { print kind[$1] "\t" $1 }' \
    "$work/c_calls" "$work/names" >"$work/hits"
  # C++ names, demangled.
  grep '^_Z' "$work/names" | c++filt >"$work/demangled" || true
  for entry in "${cxx_calls[@]}"; do
    kind=${entry%%:*}
    grep -E -- "${entry#*:}" "$work/demangled" | sed "s/^/$kind\t/" >>"$work/hits" || true
  done
  while IFS=$'\t' read -r kind name; do
    if [[ $target == "$allowed_target" && $kind == "$allowed_kind" ]]; then continue; fi
    printf '%s (%s): %s: %s outside core\n' "$rel" "$target" "$name" "$kind"
    found=1
  done < <(sort -u "$work/hits")
done <"$work/objects"

# The allowance holds only while no program makes a configuration option.
root=$here/..
if grep -rnE '\bset_config[[:space:]]*\(' "$root/apps" "$root/bench" "$root/src" >"$work/config" 2>/dev/null; then
  sed 's/$/: a CLI11 configuration file option, which would open its file outside core/' "$work/config"
  found=1
fi

if ((found)); then
  printf '%s\n' "error: the objects above call what opens, makes or runs files outside core; use the reader home" \
    "(core/opens) or the writer home (core/writes) (docs/CONVENTIONS.md)" >&2
  exit 1
fi
