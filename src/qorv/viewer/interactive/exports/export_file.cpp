#include "qorv/viewer/interactive/exports/export_file.hpp"

#include "qorv/core/created_folders.hpp"
#include "qorv/core/file_lock.hpp"
#include "qorv/core/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/interop/gdal_support.hpp"

namespace qorv::viewer::interactive {

namespace fs = std::filesystem;

namespace {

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

void write_export_file(const fs::path& target, const std::function<void(const std::string& part)>& fill) {
  in_export_folder(target, [&] { interop::write_whole_file(target, fill); });
}

void write_export_bytes(const fs::path& target, core::ByteView bytes) {
  in_export_folder(target, [&] { core::write_file_atomically(target, bytes); });
}

}  // namespace qorv::viewer::interactive
