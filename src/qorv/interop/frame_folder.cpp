// Folder exports of GeoTIFF frames: planned, then written under the
// folder's writer lock.
#include "qorv/interop/frame_folder.hpp"

#include <memory>
#include <set>
#include <string>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/part_files.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/core/writes/run_inputs.hpp"
#include "qorv/interop/integer_export.hpp"

namespace qorv::interop {

namespace fs = std::filesystem;

namespace {

// What the frames an integer export reads before it writes may hold in
// memory: past it, they are decoded again for the writing.
constexpr std::size_t kKeptFrameBytes = std::size_t{256} << 20;

std::vector<std::int64_t> every_frame(std::int64_t n) {
  std::vector<std::int64_t> frames;
  for (std::int64_t i = 0; i < n; ++i) frames.push_back(i);
  return frames;
}

// What a killed export of this source left in `folder`: the temporary and
// lock files of every frame it names, not only of the frames this run
// writes, so a rerun of a subset leaves none behind. A frame's writer holds
// both locked while it runs, so only what a gone writer left goes.
void remove_stale_frames(const fs::path& folder, const FrameFolderPlan& plan) {
  const std::set<std::string, std::less<>> names(plan.file_names.begin(), plan.file_names.end());
  core::remove_stale_parts_in(folder, [&](std::string_view name) { return names.find(name) != names.end(); });
}

}  // namespace

FrameFolderPlan plan_frame_folder(ExportSource& source, const FrameFolderRequest& request) {
  source.check_export();
  const ElementType type = parse_element_type(request.out_dtype);
  FrameFolderPlan plan;
  const std::int64_t n = source.n_timestamps();
  plan.frames = request.frames ? *request.frames : every_frame(n);
  for (const std::int64_t i : plan.frames) {
    if (i < 0 || i >= n) {
      throw core::IndexError("time index " + std::to_string(i) + " out of range [0, " + std::to_string(n) + ")");
    }
  }
  plan.bands = request.bands;
  plan.file_names = frame_file_names(source.timestamps(), n, request.naming);
  plan.out_dtype = request.out_dtype;
  plan.units = source.stored_units(plan.bands);
  if (is_integer_type(type)) {
    check_integer_export(type, plan.units, request.out_dtype,
                         plan.bands ? static_cast<std::int64_t>(plan.bands->size()) : source.n_bands());
  }
  return plan;
}

std::size_t write_frame_folder(ExportSource& source, const fs::path& folder, const FrameFolderPlan& plan,
                               const FrameFolderProgress& progress, const core::RunInputs& inputs,
                               const HeldFrameFolder* held) {
  core::check_output_path(folder, /*folder_target=*/true);
  std::vector<fs::path> files;
  for (const std::int64_t i : plan.frames) files.push_back(folder / plan.file_names.at(static_cast<std::size_t>(i)));
  core::check_files_in_output(folder, files, inputs, "the export");
  std::unique_ptr<core::CreatedFolders> own_folders;
  if (held == nullptr) own_folders = std::make_unique<core::CreatedFolders>(folder);
  core::CreatedFolders& folders = held != nullptr ? held->folders : *own_folders;
  // Declared after the folders, so the lock file goes before they do.
  std::unique_ptr<const core::WriterLock> own_lock;
  if (held == nullptr) own_lock.reset(new core::WriterLock(core::lock_output(folder, true)));
  // Each frame's lock, judged under the folder's, before the first frame:
  // another writer of the folder is told by the folder's lock, and a link or
  // a held lock under a later frame's name stops the export before it
  // writes (the folders it made go again).
  core::check_files_in_output(folder, files, inputs, "the export", core::FileLocks::each_file);
  remove_stale_frames(folder, plan);
  const ElementType type = parse_element_type(plan.out_dtype);
  const bool integer = is_integer_type(type);
  const auto n_frames = static_cast<std::int64_t>(plan.frames.size());
  core::ProgressBar bar(
      {.label = progress.label, .total = integer ? 2 * n_frames : n_frames, .enabled = progress.enabled});
  // An integer export reads every frame before it writes one: the nodata
  // value all its files declare is one no valid value takes, or the moved
  // cells are counted, and that needs all the values. The frames read are
  // kept for the writing while they fit kKeptFrameBytes, and read again
  // past it.
  std::optional<IntegerFill> fill;
  std::vector<core::NdArray<float>> kept;
  if (integer) {
    IntegerCensus census(type, plan.units, plan.out_dtype,
                         plan.bands ? static_cast<std::int64_t>(plan.bands->size()) : source.n_bands());
    // The frames kept are the first ones, up to the first that does not fit.
    std::size_t kept_bytes = 0;
    bool keeping = true;
    for (const std::int64_t i : plan.frames) {
      core::NdArray<float> frame = source.read(i, plan.bands);
      census.add(frame);
      const std::size_t bytes = static_cast<std::size_t>(frame.size()) * sizeof(float);
      keeping = keeping && kept_bytes + bytes <= kKeptFrameBytes;
      if (keeping) {
        kept.push_back(std::move(frame));
        kept_bytes += bytes;
      }
      bar.update();
    }
    fill = integer_export_fill(census);
  }
  for (std::size_t k = 0; k < plan.frames.size(); ++k) {
    const std::int64_t i = plan.frames[k];
    const fs::path file = folder / plan.file_names.at(static_cast<std::size_t>(i));
    const core::NdArray<float> frame = k < kept.size() ? kept[k] : source.read(i, plan.bands);
    folders.wrote(file);
    save_frame_as_tif(frame, file, source.crs(), source.transform(), plan.out_dtype, plan.units,
                      fill ? &*fill : nullptr);
    if (k < kept.size()) kept[k] = core::NdArray<float>();
    bar.update();
  }
  bar.close();
  if (fill) tell_integer_fill(*fill);
  if (held == nullptr) folders.keep();
  return plan.frames.size();
}

}  // namespace qorv::interop
