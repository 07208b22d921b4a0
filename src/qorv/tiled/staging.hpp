// The staging folder "<output>.parts" of a tiled run: finished chunk blobs
// stay there between runs so an interrupted run resumes. A fingerprint of
// the run's grid and training settings sits beside them; a blob is reused
// only when it is complete and was made under the same fingerprint, and
// clean-up deletes only the files this encoder names, never following links.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "qorv/tiled/chunk_grid.hpp"

namespace qorv::tiled {

class Staging {
 public:
  // "<output file name>.parts" beside `output_path`.
  static std::filesystem::path dir_for(const std::filesystem::path& output_path);

  // Creates the folder and settles the fingerprint: with `skip_existing`, a
  // folder holding another run's blobs is refused (ValueError); without it,
  // our stale blobs are removed and the new fingerprint replaces the old.
  Staging(const std::filesystem::path& output_path, std::string fingerprint, const ChunkGrid& grid,
          bool skip_existing);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path blob_path(const ChunkId& cid) const;
  // A regular file (not a link) that parses as a chunk blob.
  bool has_complete_blob(const ChunkId& cid) const;
  // Deletes the blobs named by the grid, their ".part" leftovers and the
  // fingerprint, then the folder if it is empty; errors are ignored.
  void remove() const;

  static constexpr const char* FINGERPRINT_NAME = "run.json";

 private:
  std::filesystem::path dir_;
  std::vector<ChunkId> ids_;
};

}  // namespace qorv::tiled
