// The names writers give the files they make beside an output: its lock
// ("<name>.lock" beside a file, ".writer.lock" inside a folder written as a
// whole), its temporary files ("<name>.<16 hex>.part") and an encoding's
// staging folder ("<container>.parts", with its record, lock and chunks).
// A writer of that output takes such a name for its own and removes what
// it finds there, so none of them is ever an output the user names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qorv::core {

// The suffix of an encoding's staging folder beside its container.
inline constexpr std::string_view kStagingSuffix = ".parts";
// The lock file inside a folder that is written as a whole.
inline constexpr std::string_view kFolderLockName = ".writer.lock";

// The name of the output whose lock the file `name` is ("o.nc" of
// "o.nc.lock"); none for any other name (".writer.lock", the lock of its
// folder, included).
std::optional<std::string> lock_file_owner(std::string_view name);
// The name of the output a temporary file `name` is written for ("o.nc" of
// "o.nc.0123456789abcdef.part"); none for any other name.
std::optional<std::string> part_file_owner(std::string_view name);

// Run by core::check_output_path on every output a user names, before any
// work: ValueError "<output> is the lock file of <owner>: a writer of
// <owner> takes that name and removes it; name another output" when the
// output, as named or where a write reaches it (output_target), is a lock
// file, a temporary file, an encoding's staging folder or a file directly
// inside one ("... is the staging folder of <container>: ..."; "... is inside the
// staging folder <folder> of <container>: ...").
void check_not_by_product(const std::filesystem::path& output);

}  // namespace qorv::core
