// The one rule for a path taken from text. The system hands every path to
// the operating system as a C string, which ends at the first NUL, so a
// text holding one would name another file: the part before it (an input
// frame, where a lock "<output>.lock" was meant). No part of the system
// gives such a path a meaning, so it is refused where it is read, naming
// the setting it came from, and again wherever a path reaches the system,
// so none is ever cut.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qorv::core {

// Whether `text` holds a NUL character.
bool holds_nul(std::string_view text);

// A path read from text (a configuration, a layout, a container's or a
// folder's metadata, a collection file, a setting): ValueError "<setting>
// must be a path without a NUL character, got '<text with \x00>'" when
// it holds a NUL, else `text` unchanged.
const std::string& path_text(const std::string& text, std::string_view setting);
inline std::filesystem::path path_from_text(const std::string& text, std::string_view setting) {
  return std::filesystem::path(path_text(text, setting));
}

// Where a path reaches the system (resolution, opens, locks, temporary
// files, folders made): ValueError "'<path with \x00>' is no path: it
// holds a NUL character".
void check_no_nul(const std::filesystem::path& path);

}  // namespace qorv::core
