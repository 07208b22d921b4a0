#include "qorv/viewer/interactive/exports/export_file.hpp"

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace qorv::viewer::interactive {

namespace fs = std::filesystem;

namespace {

void check_not_input(const fs::path& target, const ExportInputs& inputs) {
  if (inputs.container) core::check_output_not_opened(target, *inputs.container, "the export", "the open container");
  if (inputs.mask) core::check_output_not_opened(target, *inputs.mask, "the export", "the loaded mask");
  inputs.mask_reads.check(target, "the export");
}

// A path typed into a save chooser may name a folder that is not there
// yet: it is made, as `qorv export` makes it, and removed again with its
// new parents when the file cannot be written.
void in_export_folder(const fs::path& target, const std::function<void()>& write) {
  core::check_output_path(target);
  // The folder the write reaches: a link named as the file is followed.
  core::CreatedFolders folders(core::output_target(target).parent_path(), target);
  write();
  folders.keep();
}

}  // namespace

void check_export_target(const fs::path& target, const ExportInputs& inputs) {
  core::check_output_path(target);
  check_not_input(target, inputs);
  core::check_lockable(target);
}

void check_export_folder(const fs::path& folder, const std::vector<std::string>& names, const ExportInputs& inputs) {
  core::check_output_path(folder, /*folder_target=*/true);
  std::vector<fs::path> files;
  for (const std::string& name : names) files.push_back(folder / name);
  // No pipe, device, folder or loop of links under a frame's name, none of
  // what the viewer has open, then no link out of the folder and none from
  // one frame's name to another's.
  for (const fs::path& file : files) {
    core::check_output_place(file);
    check_not_input(file, inputs);
  }
  core::check_files_in_output(folder, files, inputs.mask_reads, "the export", core::FileLocks::each_file);
}

void write_export_file(const fs::path& target, const std::function<void(const std::string& part)>& fill) {
  in_export_folder(target, [&] { interop::write_whole_file(target, fill); });
}

void write_export_bytes(const fs::path& target, core::ByteView bytes, const core::WriterLock* held) {
  in_export_folder(target, [&] {
    if (held) {
      core::write_file_atomically(target, bytes, *held, core::ReadBy::gdal);
    } else {
      core::write_file_atomically(target, bytes, core::ReadBy::gdal);
    }
  });
}

std::shared_ptr<const core::WriterLock> lock_export_target(const fs::path& target) {
  return std::shared_ptr<const core::WriterLock>(new core::WriterLock(core::lock_output(target)));
}

}  // namespace qorv::viewer::interactive
