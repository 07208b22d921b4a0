// Path resolution: absolute against the working directory, symbolic links
// followed, "." and ".." removed; a path that does not exist yet resolves as
// far as it exists. A path holding a NUL is refused before it reaches the
// system (core::check_no_nul), by resolve_path and real_path and so by
// every writer's output_target.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv/core/bytes.hpp"

namespace qorv::core {

std::filesystem::path resolve_path(const std::filesystem::path& p);
// The one spelling of a path that is compared, locked, removed or
// reported: absolute against the working directory, "." and ".." taken out
// by the letters alone, and no trailing separator, so "out", "out/",
// "out//" and "./out/." are one path. Links are kept: it names the entry
// the user named, never what a link points to (see real_path for that).
std::filesystem::path normal_path(const std::filesystem::path& p);
// Like resolve_path, but a link is followed also when what it points to does
// not exist, so the result names the place an open or a create of `p` would
// reach, and holds no link as far as it exists. OSError "[Errno 40] Too many
// levels of symbolic links: '<p>'" for a loop.
std::filesystem::path real_path(const std::filesystem::path& p);
// Whole file, opened by core::open_input (core/opens/input_files.hpp);
// FileNotFoundError "[Errno 2] No such file or directory: '<p>'", and
// check_openable's refusal of an entry that is no regular file.
Bytes read_file(const std::filesystem::path& p);
// True when both names reach one existing file (the same device and
// inode, every link followed): however either is spelled, a write to one
// replaces the other. False when either is missing.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// True when a write to one name would reach the other: the same device
// and inode when both exist (same_file), else the same output_target (the
// place a create would reach, every link followed). So two outputs of one
// run that do not exist yet are told apart, too.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `child` (resolved) lies inside `root` (resolved).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& child);

// What a folder scan meets at `p`, every link followed, told from the
// entry's status alone: nothing is opened. `unopenable` is an entry that is
// there but is no regular file once links are followed (a named pipe, a
// socket, a device, a link that leads nowhere or round in a loop). A scan
// that takes entries by name keeps such an entry (a frame of a dated
// folder is then a missing frame, reported when it is read) and never
// opens it: an open of a named pipe waits for a writer that may never come.
enum class EntryKind { absent, folder, file, unopenable };
EntryKind entry_kind(const std::filesystem::path& p);
// What a scan that takes entries by name takes: a file or an unopenable
// entry, never a folder.
bool is_file_entry(const std::filesystem::path& p);

// Run before a file found by a scan is opened: OSError for what entry_kind
// calls unopenable, "<p>: a link that cannot be resolved (<reason>)" for a
// link, else "<p> is not a regular file". Anything else passes, so a
// missing file or a folder fails as its opener reports it.
void check_openable(const std::filesystem::path& p);

// The bytes the regular files among `files` take on disk, summed; an entry
// that is no regular file, or whose size cannot be read, adds nothing.
std::int64_t total_file_size(const std::vector<std::filesystem::path>& files);

// The system's error `err` (an errno value) as an OSError naming `path`:
// "[Errno 28] No space left on device: '<path>'"; FileNotFoundError,
// FileExistsError and IsADirectoryError for their errno values.
[[noreturn]] void raise_os_error(int err, const std::filesystem::path& path);
// The system's reason of a raise_os_error message without its path
// ("[Errno 13] Permission denied: '<p>'" gives "[Errno 13] Permission
// denied"), for a line that names a file of its own once.
std::string os_reason_without(std::string message, const std::filesystem::path& path);

// The one rule for a file output spelled as a folder: a name whose last
// part is empty (a trailing separator), "." or ".." is refused with
// IsADirectoryError "<path> is spelled as a folder (it ends in '/');
// name a file to write" ("(it is '.')" for a bare "." or ".."), before
// anything is made for it. Run by
// check_output_path for a file target, lock_output and core::PartFile, so
// no writer makes "x" of "x/".
void check_file_name(const std::filesystem::path& path);

// Checks, before any work starts, that a file can be written at `path`,
// with an error that names `path` and says what is in the way: the path is
// an existing folder (IsADirectoryError), or the nearest existing folder
// above it is a file or cannot be written into (OSError). With
// `folder_target` the path itself is the folder to write into, so an
// existing non-folder is refused instead.
// The output's own name is checked first: it is a local path
// (check_local_output) and none of the names writers give their lock,
// temporary and staging files (core::check_not_by_product).
void check_output_path(const std::filesystem::path& path, bool folder_target = false);
// check_output_path but for the name rules: the check of a file a writer
// names itself inside an output folder checked already (a frame, a staging
// record), whose name is the writer's own.
void check_output_place(const std::filesystem::path& path, bool folder_target = false);
// Outputs are local files. A name that GDAL takes for one of its virtual
// file systems (one of its registered prefixes, "/vsimem/", "/vsizip/",
// "/vsicurl/" and the rest, bare or followed by '/', '?' or '{', as named or
// once absolute; "/vsidata/x" is no such name) would send what is written there, to memory,
// into an archive or over the network, and leave an empty file on disk:
// ValueError "<path> is a GDAL virtual file system path; outputs are local
// files: name a local path".
void check_local_output(const std::filesystem::path& path);
// A whole-file write renames its temporary file over the target, which
// would put a plain file in the place of a named pipe, a socket or a
// device (as root, /dev/null itself): such a target is refused, OSError
// "<path> is not a regular file; name a file to write". A missing target,
// a regular file and a folder (refused by the writers' own checks) pass.
void check_replaceable(const std::filesystem::path& path, const std::filesystem::path& target);

// Run by every writer that reads a file and writes a named output, before
// it reads anything: an output that is that file (same_place, however either
// is spelled, through links too) would replace what the run reads, so it is refused with
// ValueError "<output> is <role> (<input>): <product> would replace it; name
// another output"; so is an output whose replacement would take the input
// with it as a sidecar of the file there (core::refuse_sidecar_over_input).
void check_output_not_input(const std::filesystem::path& output, const std::filesystem::path& input,
                            std::string_view product = "the output", std::string_view role = "the input");
// The refusal both give (the one place its text is).
[[noreturn]] void refuse_output_over_input(const std::filesystem::path& output, const std::filesystem::path& input,
                                           std::string_view product, std::string_view role);

// Whether `message` is led by the path `path`: by the name given, its
// normal_path or its output_target, followed by ": ", a blank or nothing.
bool led_by_path(const std::string& message, const std::filesystem::path& path);

// `message` without its lead "<path>: " (`path` by any name led_by_path
// takes); nullopt when it is not led so.
std::optional<std::string> without_lead(const std::string& message, const std::filesystem::path& path);
// The one form of a message about the file `path`: led by the file that
// failed, named once. A message led by `path` already is kept; the system's
// form "[Errno 13] Permission denied: '<file>'" becomes "<file>: [Errno 13]
// Permission denied" (spelled as `path` when it is that file); any other
// follows "<path>: ".
std::string about_path(const std::filesystem::path& path, const std::string& message);

// The text of `e` as an error line shows it: a std::filesystem error, whose
// own text reads "filesystem error: status: Too many levels of symbolic
// links [loop.nc]", is written in the system's form of every other error,
// "[Errno 40] Too many levels of symbolic links: 'loop.nc'", so that
// about_path leads the line with its file; a failed allocation reads "not
// enough memory (std::bad_alloc)"; any other error is its what().
std::string error_text(const std::exception& e);

// `message` with the absolute form (normal_path) of every relative name in
// `given`, and every path that begins with it (a lock or part file beside
// it, a file inside it), written as the name was given: a line names a
// path as the user spelled it ("fifo.qorv", not "<working
// folder>/fifo.qorv"). A name a link leads to keeps its own letters, as
// does an absolute form that two given names spell differently.
std::string as_spelled(std::string message, const std::vector<std::string>& given);

}  // namespace qorv::core
