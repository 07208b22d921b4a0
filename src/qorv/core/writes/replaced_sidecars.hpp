// What goes with a file GDAL reads when a writer replaces it. GDAL reads
// more than the file: the sidecars beside it (core::sidecar_names), where
// a GIS keeps what it learnt of the file: statistics, a no-data value, a
// scale and offset, a georeference (the auxiliary file), overviews, a mask
// and, for a raster with no georeference of its own, a world file. GDAL's
// own creation over a name deletes the old dataset first, every file of
// the dataset's own list. A writer here renames a new file over the old
// one, which keeps them, and GDAL would read the new file with the old
// one's overviews and statistics; so a writer of a file GDAL reads lists
// them before the rename and removes them once the new file is in place. A
// write that fails leaves the old file and its sidecars as they were; a
// writer that writes in place (a container's extraction) removes them once
// it has opened the file over the old one, which is gone from then on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qorv::core {

// Who reads a file a writer makes: the system itself, or GDAL, which reads
// the sidecars beside it too.
enum class ReadBy { system, gdal };

class ReplacedSidecars {
 public:
  ReplacedSidecars() = default;
  // The sidecars of the file now at `name` (by that name, and by the name
  // of the file it leads to when it is a link: GDAL looks beside the name
  // it is given), present_sidecars: each one formed from the file's whole
  // name (own_sidecar_names), which nothing else reads, and each one formed
  // from its stem that GDAL's own list of the old dataset names, as GDAL's
  // delete takes it (none for a driver that deletes by a rule of its own:
  // a virtual raster keeps its sources; none when GDAL cannot read the old
  // file). None when no file is there (nothing is replaced), and none for
  // a file the system reads itself (`read_by` system).
  ReplacedSidecars(const std::filesystem::path& name, ReadBy read_by);

  const std::vector<std::filesystem::path>& files() const { return files_; }

  // Removes each file listed that is still the entry listed: a file put
  // under its name since is another's and stays; a link goes as a link,
  // what it leads to stays. OSError with the system's reason, naming the
  // first one that could not be removed once the others went.
  void remove() const;

 private:
  struct Entry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  void add_sidecars_of(const std::filesystem::path& file);

  std::vector<std::filesystem::path> files_;
  std::vector<Entry> entries_;
};

// The first file a replacement of the file at `output` would take with it
// (ReplacedSidecars) that `is_input` holds for, when `output` is of a kind
// GDAL reads (core::opened_by_raster_library). The sidecars there are
// tried by name first: GDAL opens the old file only when one of them is an
// input.
std::optional<std::filesystem::path> replaced_sidecar_among(
    const std::filesystem::path& output, const std::function<bool(const std::filesystem::path&)>& is_input);

// The refusal of an output whose replacement would take an input with it
// (replaced_sidecar_among), in the words of every check of an output
// against a file of the run (core::RunInputs, check_output_not_input,
// check_output_not_opened): ValueError "<output> has the sidecar <sidecar>,
// which is <role> (<input>): <product> would remove it with the file it
// replaces; name another output".
[[noreturn]] void refuse_sidecar_over_input(const std::filesystem::path& output, const std::filesystem::path& sidecar,
                                            const std::filesystem::path& input, std::string_view product,
                                            std::string_view role);

}  // namespace qorv::core
