// `qorv info` (the report and a read of every chunk), `qorv export` (frames
// of a container as GeoTIFF files) and `qorv overview` (bake, strip or show
// a container's overview image).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "qorv/core/writes/created_folders.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/dataset/dataset.hpp"

namespace qorv::apps {

// A file a command writes, taken before the command reads its input: the
// folders made for it (core::CreatedFolders) and its lock, so a second
// writer, or a place the system will not write to, is refused before any
// work. A failed run takes away the lock file and the folders it made; a
// run that wrote its file calls `folders.keep()`.
struct HeldOutput {
  core::CreatedFolders folders;
  std::unique_ptr<core::WriterLock> lock;
  explicit HeldOutput(const std::filesystem::path& output)
      : folders(core::output_target(output).parent_path(), output),
        lock(new core::WriterLock(core::lock_output(output))) {}
};

// A folder a command writes as a whole (a GeoTIFF export), taken as
// HeldOutput takes a file: the folder made and its lock
// (core::lock_output(folder, true)) before the command reads its input.
struct HeldFolder {
  core::CreatedFolders folders;
  std::unique_ptr<core::WriterLock> lock;
  explicit HeldFolder(const std::filesystem::path& folder)
      : folders(folder), lock(new core::WriterLock(core::lock_output(folder, true))) {}
};

// A command line that names impossible work (an unknown sample type, options
// that do not go together), found before anything is read.
class UsageError : public core::ValueError {
 public:
  using core::ValueError::ValueError;
};

// What an export is asked for: the format, `--time` and `--bands`
// selectors (empty: every frame, every band), the GeoTIFF sample type and
// file name prefix.
struct ExportRequest {
  bool netcdf = false;
  std::vector<std::string> times{}, bands{};
  std::string out_dtype = "float32";
  std::string prefix = "Frame";
};

// What an export will write: the frames (a NetCDF file's in time order,
// each once) and bands, the file name of every
// frame of the container (GeoTIFF), and how many frames have a time value
// (the first `dated`; the rest are named by their index).
struct ExportPlan {
  bool netcdf = false;
  std::vector<std::int64_t> frames;
  std::optional<std::vector<std::int64_t>> bands;
  std::vector<std::string> file_names;
  std::int64_t dated = 0;
  interop::FrameFolderPlan tifs;  // GeoTIFF only
};

// Everything an export checks of the container before it decodes a frame
// or creates anything: the fields of "meta.json" it hands on, the frames,
// bands and sample type asked for. `qorv info` and `qorv export` both call
// it, so what one refuses the other does, in the same words.
ExportPlan plan_export(dataset::QORVDataset& ds, const ExportRequest& request);

// Prints the report, what a whole export would write, and one
// "unreadable:" line per field, chunk or sidecar that cannot be read; the
// exit status is 1 exactly where `qorv export FILE OUT` would fail, with the
// export's message, or when a sidecar is damaged.
int run_info(const std::string& file);

struct ExportCommand {
  CLI::App* cmd = nullptr;
  std::string file, out;
  std::vector<std::string> times, bands;
  std::string format = "geotiff";
  std::string out_dtype = "float32";
  std::string prefix = "Frame";
  std::string mode;  // empty: one that decodes the container's model

  void add_to(CLI::App& app);
  void run() const;
};

struct OverviewCommand {
  CLI::App* cmd = nullptr;
  std::string file, png;
  bool bake = false, strip = false;
  std::int64_t max_dim = 2048;
  std::string time = "0";

  void add_to(CLI::App& app);
  void run() const;
};

// "must be at least <n>" for an integer option below n.
CLI::Validator at_least(std::int64_t n);
// "must be at most n" for an integer option above n.
CLI::Validator at_most(std::int64_t n);

// "must be a finite number of at least 0" for a real option that is NaN,
// infinite or negative.
CLI::Validator finite_non_negative();
// "must be a finite number above 0" for a real option that is not.
CLI::Validator finite_positive();

}  // namespace qorv::apps
