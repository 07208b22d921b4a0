// One container the registry holds: a single-chunk reader, or a dataset
// over several chunks so that sizes, bounds and series cover the whole
// container. Each kind derives the registry's metadata record once and
// decodes one pixel's series over all bands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/ndarray.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/services/pinned_file.hpp"

namespace qorv::dataset {
class QORVDataset;
}

namespace qorv::server::services {

class LoadedCube {
 public:
  virtual ~LoadedCube() = default;
  // Where the container file opened at load lies.
  std::filesystem::path location() const { return file_->location(); }
  // The 15-entry metadata record.
  virtual core::Json metadata() const = 0;
  // (frames, bands) of one pixel, residuals added, masked frames NaN when
  // `apply_mask`. Safe to call from several threads.
  virtual core::NdArray<float> pixel_series(std::int64_t row, std::int64_t col, bool apply_mask) = 0;
  // One flag per frame, true where the pixel is masked; absent when no mask
  // applies. `series` is what pixel_series gave with the mask applied.
  virtual std::optional<std::vector<bool>> mask_series(std::int64_t row, std::int64_t col,
                                                       const core::NdArray<float>& series) = 0;
  // The single-chunk reader, or nullptr.
  virtual reader::QORVReader* reader() { return nullptr; }

 protected:
  explicit LoadedCube(std::shared_ptr<const PinnedFile> file) : file_(std::move(file)) {}
  // Every open of the container goes through it; it outlives them, being
  // released after the derived parts.
  std::shared_ptr<const PinnedFile> file_;
};

// Opens the container, holding the file open until the cube is released:
// through the single-chunk reader when it holds one chunk, through the
// dataset when it holds several. One open serves it all, so a container
// rewritten in place is served as it was at load or refused
// (core::FileChangedError), never as another file. Every chunk is checked first
// (`serving_mode`, which also chooses the mode when `mode` is empty, then
// `check_chunks_servable`, which reads every chunk as `qorv info` does);
// UnservableChunkError for the first one the server cannot serve.
std::shared_ptr<LoadedCube> open_cube(const std::string& file_path, const std::string& mode);

// A single-chunk reader over the first chunk of `archive`, the load's open
// of `file`; the reader keeps what it read, so it serves that chunk as it
// was then. `facts`, when given, replaces the record's entries of the same
// names.
std::shared_ptr<LoadedCube> open_reader_cube(std::shared_ptr<const PinnedFile> file, const format::Container& archive,
                                             const std::string& mode, std::optional<core::Json> facts = std::nullopt);

// The record's entries that describe the container as a whole, read the same
// way whether it holds one chunk or several: "band_names", "has_residuals"
// (from the chunks' own records), "timestamps" (normalised over the
// container's period), "global_start_date", "global_end_date" and "bands".
core::Json container_facts(dataset::QORVDataset& ds);

// The metadata record of a loaded single-chunk reader.
core::Json reader_metadata(const reader::QORVReader& reader);

}  // namespace qorv::server::services
