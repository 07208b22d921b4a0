// The containers the server holds in memory: each load opens a reader under
// a new random file id (a reader for one chunk, a dataset for several) and
// derives, once, the metadata record the routes hand out (sizes,
// georeference, bands, timestamps); pixel series are decoded here into plain
// lists.
//
// Safe to call from several request threads: the map is locked only to look
// an entry up or change it, decoding runs outside the lock on a reader that
// an unload cannot release until the decode is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/server/services/load_checks.hpp"
#include "qorv/server/services/loaded_cube.hpp"

namespace qorv::server::services {

// A load refused because the registry already holds its maximum.
class RegistryFullError : public core::RuntimeError {
 public:
  using core::RuntimeError::RuntimeError;
};

// One pixel's decoded series and the bands chosen from it, before any JSON.
struct PixelSeries {
  std::shared_ptr<const core::Json> metadata;  // the container's record ("timestamps", "bands")
  core::NdArray<float> data;                   // (frames, bands of the container)
  std::vector<std::int64_t> columns;           // the chosen bands, in order
  std::optional<std::vector<bool>> nan_mask;   // one flag per frame, when a mask applies
};

class CubeRegistry {
 public:
  explicit CubeRegistry(std::int64_t max_loaded = 1 << 30);
  ~CubeRegistry();
  CubeRegistry(const CubeRegistry&) = delete;
  CubeRegistry& operator=(const CubeRegistry&) = delete;

  // Loads the container at `file_path` and returns its new id; an empty
  // `mode` is chosen from the container's model. Nothing is registered when
  // any step fails: UnservableChunkError for a chunk the server cannot
  // serve, RegistryFullError when full.
  std::string load(const std::string& file_path, const std::string& mode = "native_wgpu");
  bool is_loaded(const std::string& file_id) const;
  // KeyError carrying the id when not loaded. The record stays valid while
  // the caller holds it, even if the file is unloaded meanwhile.
  std::shared_ptr<const core::Json> get_metadata(const std::string& file_id) const;
  // The reader of a single-chunk container (nullptr for one of several
  // chunks, which a dataset serves).
  std::shared_ptr<reader::QORVReader> get_reader(const std::string& file_id) const;
  // {"series": [...], "bands": [...], ("nan_mask": [...])}.
  core::Json pixel_series(const std::string& file_id, std::int64_t row, std::int64_t col,
                          const std::optional<std::vector<std::int64_t>>& band_indices = std::nullopt,
                          bool apply_mask = true) const;
  // The same series as a record, checked the same way (IndexError for a
  // band or frame the decode does not hold).
  PixelSeries pixel_series_values(const std::string& file_id, std::int64_t row, std::int64_t col,
                                  const std::optional<std::vector<std::int64_t>>& band_indices = std::nullopt,
                                  bool apply_mask = true) const;
  // Where the file loaded under the id lies, as the open found it (links
  // the name met followed). KeyError carrying the id when not loaded.
  std::filesystem::path location(const std::string& file_id) const;
  bool unload(const std::string& file_id);
  std::int64_t unload_all();
  std::int64_t loaded_count() const;
  std::int64_t max_loaded() const { return max_loaded_; }

  // The metadata record of a loaded reader.
  static core::Json _extract_metadata(const reader::QORVReader& reader) { return reader_metadata(reader); }

 private:
  struct Entry {
    std::shared_ptr<LoadedCube> cube;
    std::shared_ptr<const core::Json> metadata;
  };
  Entry entry(const std::string& file_id) const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::int64_t pending_loads_ = 0;
  std::int64_t max_loaded_;
};

// A random version-4 UUID in its 36-character text form.
std::string new_file_id();

}  // namespace qorv::server::services
