// The one way every file the viewer exports reaches the disk: checked
// before anything is made, a missing folder created (and gone again when the
// write fails), the target's writer lock held, the bytes in a temporary file
// beside it that takes the target's name only once it is whole, and the
// sidecars GDAL read with the file it replaced then go (core::ReadBy). A
// failure names the target, leaves no file and keeps one already there,
// with its sidecars.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/bytes.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/opened_file.hpp"
#include "qorv/core/writes/run_inputs.hpp"

namespace qorv::viewer::interactive {

// The files an export reads beside its own output: the container the viewer
// draws from and the mask file loaded over it, known by the identity they
// had when they were opened (core::OpenedFile), so a rename or a link
// pointed elsewhere since does not hide them; and every file GDAL read for
// the mask (its sidecars, a virtual raster's sources, the file under a
// prefixed name such as GTIFF_DIR:1:<file>), held as a run holds what it
// reads (core::RunInputs::add_rasters_read).
struct ExportInputs {
  std::optional<core::OpenedFile> container;
  std::optional<core::OpenedFile> mask;
  core::RunInputs mask_reads;
};

// Run by every export before it decodes or draws anything, on the GUI
// thread: the output checks the programs run (core::check_output_path,
// whose lines the programs give for the same target), then that the output
// is none of `inputs` (core::check_output_not_opened), since the finished
// file would replace what the viewer reads.
void check_export_target(const std::filesystem::path& target, const ExportInputs& inputs);
// The same for a folder written file by file: the folder itself as a folder
// target, then every one of `names` in it as a file of the folder
// (core::check_files_in_output: no pipe, device, folder or loop of links
// under a later frame's name, no link out of the folder, none from one
// frame's name to another's) and none of `inputs`, all before the first is
// written.
void check_export_folder(const std::filesystem::path& folder, const std::vector<std::string>& names,
                         const ExportInputs& inputs);

// `fill(part)` writes the file at the temporary path `part` (a library that
// writes by name, GDAL). Errors of `fill` that name no path are reported
// with the target's name; a full disk as "[Errno 28] No space left on
// device: '<target>'".
void write_export_file(const std::filesystem::path& target, const std::function<void(const std::string& part)>& fill);

// The same for bytes already in memory; under `held` when the export took
// the target's lock before its work (lock_export_target).
void write_export_bytes(const std::filesystem::path& target, core::ByteView bytes,
                        const core::WriterLock* held = nullptr);

// The target's writer lock, for an export that draws its frames before it
// writes: taken first, so a target another run writes is refused before any
// frame is drawn (the folders its lock needs are made, and go again when
// nothing was written).
std::shared_ptr<const core::WriterLock> lock_export_target(const std::filesystem::path& target);

}  // namespace qorv::viewer::interactive
