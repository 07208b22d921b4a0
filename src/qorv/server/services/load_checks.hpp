// What a load checks before anything is entered, for a container of any
// number of chunks: what loading a single chunk would refuse of its records
// (the chunk contract) and of its model (the mode choice), for every chunk.
// Only records are read, nothing is decoded, so a container of many chunks
// loads about as fast as one of one; a chunk the server cannot serve is
// refused at load, not by every pixel series afterwards.
#pragma once

#include <string>

#include "qorv/core/errors.hpp"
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

// Runs on every chunk of `container`, in manifest order, the record checks
// every chunk load runs and the mode choice, and returns the mode the
// container is served in: `mode` when it decodes every chunk's model,
// without one (empty) the mode the first chunk's model tells (native_cpu
// when that decodes it). UnservableChunkError for the first chunk that
// fails; a mode choice that fails is never replaced by another mode.
std::string check_chunks_servable(const format::Container& container, const std::string& mode);

}  // namespace qorv::server::services
