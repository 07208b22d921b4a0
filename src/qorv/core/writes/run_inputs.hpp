// The files one run reads, and the check every file it writes takes
// against them before any work: a write that reached one of them would
// replace what the run reads, and a file a writer makes inside its output
// folder is held to the same rule as the output the user named.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorv::core {

// Whether a raster library opens `p` (and the files beside it): every file
// but the system's own kinds (.npy frames, JSON and YAML documents,
// containers and their chunks), which it reads itself.
bool opened_by_raster_library(const std::filesystem::path& p);

class RunInputs {
 public:
  // `file`, read by the run as `role` ("the container", "a file of the input").
  RunInputs& add(const std::filesystem::path& file, std::string role);
  // A raster file and every file a raster library reads beside it
  // (sidecar_names: its auxiliary, overview, mask and world files, in any
  // case, there or not: one written there would be read with it next time).
  RunInputs& add_raster(const std::filesystem::path& file, std::string role);
  // add_raster for a file (not a folder) opened_by_raster_library, else add.
  RunInputs& add_read_file(const std::filesystem::path& file, std::string role);
  // Every one of `files`, the files a raster library read for one raster
  // (core::FilesGdalReads: its sources, the file under a prefixed name,
  // the sidecars it found), as add_raster takes it, but for one already
  // among the inputs (a sidecar of a raster added before), which is no
  // raster with sidecars of its own.
  RunInputs& add_rasters_read(const std::vector<std::filesystem::path>& files, const std::string& role);

  // ValueError "<output> is <role> (<input>): <product> would replace it;
  // name another output" when a write to `output` reaches one of the
  // inputs: the same file (core::same_place), or a sidecar's name in the
  // folder of its raster. So is an output whose replacement would take one
  // of them with it as a sidecar of the file there
  // (core::refuse_sidecar_over_input).
  void check(const std::filesystem::path& output, std::string_view product) const;

 private:
  struct Entry {
    std::filesystem::path path;
    std::string role;
  };
  void note(const std::filesystem::path& file, std::size_t entry);
  const Entry* reached_by(const std::filesystem::path& output) const;

  std::vector<Entry> entries_;
  std::map<std::pair<std::uintmax_t, std::uintmax_t>, std::size_t> ids_;  // device, inode
  std::map<std::filesystem::path, std::size_t> targets_;                 // output_target
  std::map<std::filesystem::path, std::size_t> sidecars_;                // real folder / lower-case name
};

// The check every file a writer makes inside its output folder (a frame, a
// "metadata.json", a staging record) takes before any input is read, as
// the named output takes core::check_output_path: `file` is openable for
// writing (no folder, pipe, device or loop of links), is none of `inputs`,
// and lies inside `folder` once every link is followed (ValueError "<file>
// leads out of <folder> (to <target>): <product> is written inside it
// only; remove the link or name another output").
void check_file_in_output(const std::filesystem::path& folder, const std::filesystem::path& file,
                          const RunInputs& inputs, std::string_view product);

// How a writer of several files in one folder locks them: under the
// folder's lock alone, or each file also under a lock of its own
// ("<file>.lock", core::lock_output), taken as that file is written.
enum class FileLocks { folder_only, each_file };

// check_file_in_output for every one of `files` (the files a writer names
// in `folder`), all before the first is written, and then that no two of
// them reach one file: a link from one name to another's would have the
// later write replace the earlier one, and the run lose a file. ValueError
// "<file> leads to <other> (<target>): <product> writes both; remove the
// link or name another output". With `locks` each_file, every file's own
// lock is judged too (core::check_lockable), so a lock name no writer can
// take stops the run before its first file, not after some. A name given
// twice is checked once.
void check_files_in_output(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files,
                           const RunInputs& inputs, std::string_view product,
                           FileLocks locks = FileLocks::folder_only);

}  // namespace qorv::core
