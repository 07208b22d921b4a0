// The one way every file the viewer exports reaches the disk: checked
// before anything is made, a missing folder created (and gone again when the
// write fails), the target's writer lock held, the bytes in a temporary file
// beside it that takes the target's name only once it is whole. A failure
// names the target, leaves no file and keeps one already there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "qorv/core/bytes.hpp"

namespace qorv::viewer::interactive {

// `fill(part)` writes the file at the temporary path `part` (a library that
// writes by name, GDAL). Errors of `fill` that name no path are reported
// with the target's name; a full disk as "[Errno 28] No space left on
// device: '<target>'".
void write_export_file(const std::filesystem::path& target, const std::function<void(const std::string& part)>& fill);

// The same for bytes already in memory.
void write_export_bytes(const std::filesystem::path& target, core::ByteView bytes);

}  // namespace qorv::viewer::interactive
