// A file a run holds open, known by what it is rather than by its name: the
// device and inode it had when it was opened. An output is checked against
// that identity, so the check holds however the names change afterwards (the
// file renamed, a link to it pointed elsewhere, another file put under its
// old name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qorv::core {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names now, links followed; nullopt when
// nothing is there.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

struct OpenedFile {
  std::filesystem::path name;  // as it was opened, for messages
  std::optional<FileIdentity> identity;
};

// `name` with the identity of what it names now: taken as it is opened.
OpenedFile opened_file(const std::filesystem::path& name);

// check_output_not_input against a file held open: `output` is refused
// when the file it would replace is the very file opened, by any name or
// link; a file that merely took the opened name is not it. So is an
// output whose replacement would take that file with it as a sidecar
// (core::refuse_sidecar_over_input).
void check_output_not_opened(const std::filesystem::path& output, const OpenedFile& input,
                             std::string_view product = "the output", std::string_view role = "the input");

}  // namespace qorv::core
