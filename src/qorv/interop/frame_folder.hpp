// A folder of GeoTIFF frames, the one path every folder export takes (the
// dataset's to_tifs, save_all_tifs and `qorv export`): a plan checked
// against the source before anything is made, then the files written under
// the folder's writer lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "qorv/interop/element_type.hpp"
#include "qorv/interop/export_source.hpp"
#include "qorv/interop/geotiff_export.hpp"

namespace qorv::interop {

struct FrameFolderRequest {
  std::optional<std::vector<std::int64_t>> frames{};  // absent: every frame, in order
  std::optional<std::vector<std::int64_t>> bands{};   // absent: every band
  std::string out_dtype = "float32";
  FrameNaming naming;
};

// What a folder export writes: the frames and bands, the file name of every
// frame of the source (indexed by frame), the sample type and the stored
// units of the bands written.
struct FrameFolderPlan {
  std::vector<std::int64_t> frames;
  std::optional<std::vector<std::int64_t>> bands;
  std::vector<std::string> file_names;
  std::string out_dtype = "float32";
  std::optional<StoredUnits> units;
};

// The check every folder export runs before it decodes a frame or creates
// anything: the source's own export check (ExportSource::check_export), the
// sample type (TypeError for an unknown one) and, for an integer type,
// whether the bands' values fit it (check_integer_export). Frames and bands
// are resolved by the caller; a frame outside [0, n_timestamps) is an
// IndexError.
FrameFolderPlan plan_frame_folder(ExportSource& source, const FrameFolderRequest& request);

struct FrameFolderProgress {
  std::string label = "exporting frames";
  bool enabled = true;
};

// What a caller that took the folder before it read its source holds: the
// folders it made (the files written are recorded there, and the caller
// keeps them once the export ends well) and the folder's writer lock.
struct HeldFrameFolder {
  core::CreatedFolders& folders;
  const core::WriterLock& lock;
};

// Writes the planned frames into `folder`, one GeoTIFF each, while holding
// the folder's writer lock (core::lock_output(folder, true), or `held`'s):
// a second writer of
// the folder is refused at once, naming the folder and the lock, before it
// writes anything. Every frame's file is checked before the first is
// written (core::check_file_in_output against `inputs`, the files the
// export reads): a folder, a pipe, a device or a link out of the folder
// under a later frame's name is refused with nothing written. The folder
// and its missing parents are created; when the export fails, the folders
// it created go again with the files it wrote there, and a folder that was
// there before keeps what it held. An integer export reads every frame
// before it writes the first, and every file declares the one nodata value
// integer_export_fill chooses over them all (its lines printed once the
// files are written). Returns the number of files written.
std::size_t write_frame_folder(ExportSource& source, const std::filesystem::path& folder, const FrameFolderPlan& plan,
                               const FrameFolderProgress& progress = {}, const core::RunInputs& inputs = {},
                               const HeldFrameFolder* held = nullptr);

}  // namespace qorv::interop
