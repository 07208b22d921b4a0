// The staging folder "<output>.parts" of a tiled run: finished chunk blobs
// stay there between runs so an interrupted run resumes. Its record
// ("run.json") holds the run's grid and settings, the size and modification
// time of each file the run reads, and, per staged chunk, the checksum of
// what it was trained on (core/checksums.hpp: its values as read and its
// description); a blob is reused only when it is complete, was staged
// under the same settings and its chunk reads the same now. Clean-up
// deletes only the files this encoder names, never following links. A run
// holds the folder's lock for the life of its Staging.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv/tiled/chunk_grid.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/core/writes/file_lock.hpp"
#include "qorv/core/writes/run_inputs.hpp"

namespace qorv::tiled {

// A staging folder that holds chunks of a run with another grid or other
// settings, met while staged chunks are reused. Its message says what a
// caller of encode_tiled can do; an entry that offers no `skip_existing`
// throws `text` again with what its own user can do.
// The settings that differ are named when the record shows them.
class ForeignStagingError : public core::ValueError {
 public:
  ForeignStagingError(const std::filesystem::path& dir, std::vector<std::string> changed);
  const std::filesystem::path& dir() const { return dir_; }
  // The message with another remedy.
  std::string with_remedy(std::string_view remedy) const;

 private:
  std::filesystem::path dir_;
  std::vector<std::string> changed_;
};

// A file the run reads that is not what it was when the staged chunks were
// made: `what` says how ("size, modification time", "a new input",
// "no longer read").
struct ChangedInput {
  std::filesystem::path file;
  std::string what;
};

class Staging {
 public:
  // "<output file name>.parts" beside `output_path`.
  static std::filesystem::path dir_for(const std::filesystem::path& output_path);

  // Creates the folder, takes its lock (OSError naming the output when
  // another run holds it, before anything there is touched) and settles
  // the record: `settings` (an object) against the one recorded. With
  // `skip_existing`, a folder holding blobs staged under other settings is
  // refused (ForeignStagingError naming the keys that differ); without
  // it, our stale blobs are removed and the new settings replace the old.
  // Under the same settings the chunks' checksums are kept, and the
  // identity of each of `read_files` (the files the run reads) is compared
  // with the one recorded (changed_inputs). Every file the run will write
  // there (the record, each blob) is checked first by
  // core::check_files_in_output against `inputs`, the files the run reads.
  Staging(const std::filesystem::path& output_path, const core::Json& settings, const ChunkGrid& grid,
          bool skip_existing, const core::RunInputs& inputs = {},
          const std::vector<std::filesystem::path>& read_files = {});

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path blob_path(const ChunkId& cid) const;
  // A regular file (not a link) that parses as a chunk blob.
  bool has_complete_blob(const ChunkId& cid) const;
  // A complete blob whose recorded checksum is `identity`: the chunk was
  // trained on what it reads now.
  bool holds(const ChunkId& cid, const std::string& identity) const;
  // Whether a blob of `cid` is there at all, complete or not.
  bool has_blob(const ChunkId& cid) const;
  // Whether a blob of any chunk of the grid is there: something to resume
  // from.
  bool holds_any_blob() const;
  // Before `cid` is trained (or found empty) from what `identity` sums up:
  // its old blob goes and the record keeps `identity` for it, so a blob
  // that lands later is known by what it was made from, and no interrupt
  // leaves an old blob under a new checksum.
  void will_stage(const ChunkId& cid, const std::string& identity);
  // The files read now that differ from the record's, in the order read
  // (files no longer read last); empty for a new record.
  const std::vector<ChangedInput>& changed_inputs() const { return changed_; }
  // Deletes the blobs named by the grid, their ".part" leftovers, the
  // record and the lock file, then the folder if it is empty; errors
  // are ignored. The lock itself is held until the Staging goes.
  void remove() const;

  // The files an encoding into `output_path` makes besides the container,
  // with what each is: the container's lock, the staging record and the
  // staging lock. No file the run reads, nor its configuration, may be one.
  static std::vector<std::pair<std::filesystem::path, std::string>> run_files(
      const std::filesystem::path& output_path);

  // Until this run's first blob lands, the folder holds nothing to resume
  // from: an interrupt takes its record away with it, and with the
  // blob registered here (empty once a blob has landed), so the folder
  // goes whole. `landed` says the blob is in place.
  core::UndoOnInterrupt undo_until_resumable(const ChunkId& cid) const;
  void landed(core::UndoOnInterrupt& blob) const;

  static constexpr const char* FINGERPRINT_NAME = "run.json";
  static constexpr const char* LOCK_NAME = "run.lock";

 private:
  void write_record() const;

  std::filesystem::path dir_;
  std::vector<ChunkId> ids_;
  core::WriterLock lock_;
  core::Json record_;
  std::vector<ChangedInput> changed_;
  mutable core::UndoOnInterrupt record_undo_;
};

}  // namespace qorv::tiled
