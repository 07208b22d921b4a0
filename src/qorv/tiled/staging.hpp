// The staging folder "<output>.parts" of a tiled run: finished chunk blobs
// stay there between runs so an interrupted run resumes. A fingerprint of
// the run's grid and training settings sits beside them; a blob is reused
// only when it is complete and was made under the same fingerprint, and
// clean-up deletes only the files this encoder names, never following links.
// A run holds the folder's lock for the life of its Staging.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/tiled/chunk_grid.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/run_inputs.hpp"

namespace qorv::tiled {

// A staging folder that holds chunks of a run with another grid or other
// settings, met while staged chunks are reused. Its message says what a
// caller of encode_tiled can do; an entry that offers no `skip_existing`
// throws `text` again with what its own user can do.
class ForeignStagingError : public core::ValueError {
 public:
  explicit ForeignStagingError(const std::filesystem::path& dir);
  const std::filesystem::path& dir() const { return dir_; }
  static std::string text(const std::filesystem::path& dir, std::string_view remedy);

 private:
  std::filesystem::path dir_;
};

class Staging {
 public:
  // "<output file name>.parts" beside `output_path`.
  static std::filesystem::path dir_for(const std::filesystem::path& output_path);

  // Creates the folder, takes its lock (OSError naming the output when
  // another run holds it, before anything there is touched) and settles
  // the fingerprint: with `skip_existing`, a
  // folder holding another run's blobs is refused (ForeignStagingError);
  // without it,
  // our stale blobs are removed and the new fingerprint replaces the old.
  // Every file the run will write there (the fingerprint, each blob) is
  // checked first by core::check_files_in_output against `inputs`, the
  // files the run reads.
  Staging(const std::filesystem::path& output_path, std::string fingerprint, const ChunkGrid& grid,
          bool skip_existing, const core::RunInputs& inputs = {});

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path blob_path(const ChunkId& cid) const;
  // A regular file (not a link) that parses as a chunk blob.
  bool has_complete_blob(const ChunkId& cid) const;
  // Deletes the blobs named by the grid, their ".part" leftovers, the
  // fingerprint and the lock file, then the folder if it is empty; errors
  // are ignored. The lock itself is held until the Staging goes.
  void remove() const;

  // The files an encoding into `output_path` makes besides the container,
  // with what each is: the container's lock, the staging record and the
  // staging lock. No file the run reads, nor its configuration, may be one.
  static std::vector<std::pair<std::filesystem::path, std::string>> run_files(
      const std::filesystem::path& output_path);

  // Until this run's first blob lands, the folder holds nothing to resume
  // from: an interrupt takes its fingerprint away with it, and with the
  // blob registered here (empty once a blob has landed), so the folder
  // goes whole. `landed` says the blob is in place.
  core::UndoOnInterrupt undo_until_resumable(const ChunkId& cid) const;
  void landed(core::UndoOnInterrupt& blob) const;

  static constexpr const char* FINGERPRINT_NAME = "run.json";
  static constexpr const char* LOCK_NAME = "run.lock";

 private:
  std::filesystem::path dir_;
  std::vector<ChunkId> ids_;
  core::WriterLock lock_;
  mutable core::UndoOnInterrupt fingerprint_undo_;
};

}  // namespace qorv::tiled
