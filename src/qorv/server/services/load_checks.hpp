// What a load checks before anything is entered, for a container of any
// number of chunks: that the server's one mode decodes every chunk's model
// (judged on the chunk's records, so that the answer names no path of the
// server), and that every chunk reads by the rule `qorv info` reads it by
// (`QORVDataset::check_chunk_readable`: the reader loads, every frame's mask
// and corrections decode). A chunk the server cannot serve is refused at
// load, not by every pixel series afterwards.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "qorv/core/errors.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/container.hpp"

namespace qorv::server::services {

// A container refused at load for one of its chunks. what() leads with the
// chunk's entry name and may be shown to the client: it names no path of
// the server, not even where the network plugin was looked for (the
// network's own reason is `operator_detail()`, for the log).
class UnservableChunkError : public core::ValueError {
 public:
  UnservableChunkError(std::string message, std::string operator_detail)
      : core::ValueError(std::move(message)), operator_detail_(std::move(operator_detail)) {}
  // The full reason, for the server's log.
  const std::string& operator_detail() const { return operator_detail_; }

 private:
  std::string operator_detail_;
};

// The first chunk, in manifest order, whose records refuse to be served:
// its index (the chunk count when none does) and the refusal.
struct RecordRefusal {
  std::size_t chunk = 0;
  std::exception_ptr error;
};

// The mode for `container`, judged on every chunk's records (the chunk
// contract, then the mode choice): `mode` when it decodes every chunk's
// model, without one (empty) the mode the first chunk's model tells
// (native_cpu when that decodes it). UnservableChunkError when the first
// chunk refuses; a later chunk that refuses is recorded in `refusal`, to be
// weighed against the chunks before it. A mode choice that fails is never
// replaced by another mode.
std::string serving_mode(const format::Container& container, const std::string& mode, RecordRefusal& refusal);

// Refuses, with UnservableChunkError, the first chunk that cannot be
// served: by `records` (from serving_mode) or by the readability rule run
// on `ds`, opened in the serving mode, whichever chunk comes first (its
// records' refusal when both are one chunk). `ds` is opened under the name
// a client may read (its container's label), so no message names a path of
// the server. A file that changed meanwhile is core::FileChangedError, as
// it came.
void check_chunks_servable(const dataset::QORVDataset& ds, const RecordRefusal& records);

// Refuses a container that holds one of the sidecars its readers read
// (format::READ_SIDECARS) damaged, by the rule `qorv info` tells it by
// (Container::unreadable_sidecars): the first one's error, of the same kind
// and led by its entry name, as `qorv info` prints it ("overview.tif: Bad
// CRC-32 for file 'overview.tif'"). A file that changed meanwhile is
// core::FileChangedError, as it came.
void check_sidecars_readable(const format::Container& container);

// The reason a failed load of a file gives its client, when the failure is
// the file's: what it holds or how it is stored, as the checks and readers
// of a container say it (a document or chunk a check refuses, an archive
// that is none or is cut short or changed while it was read, an entry
// stored by a method or an encryption no reader here reads, a read the
// system refuses). nullopt for a fault of the server itself (memory, a
// thread, an error of no file kind), which only its log tells.
std::optional<std::string> file_refusal(const std::exception& error);

}  // namespace qorv::server::services
