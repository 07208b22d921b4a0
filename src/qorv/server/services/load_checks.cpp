#include "qorv/server/services/load_checks.hpp"

#include <fmt/format.h>

#include "qorv/dataset/dataset.hpp"
#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/model_checks.hpp"

namespace qorv::server::services {

namespace {

// The mode that serves this chunk's model: `serving` when it decodes it,
// or, with none chosen yet, what the mode choice tells.
std::string serving_mode(const format::ChunkMeta& chunk_meta, const std::string& serving) {
  const reader::ModeChoice choice =
      dataset::QORVDataset::reading_mode_of_chunk(chunk_meta, serving.empty() ? "native_cpu" : serving);
  // One mode serves every chunk: another mode that would decode this one
  // is a refusal of the mode asked, not a substitute for it.
  if (!serving.empty() && choice.mode != serving) {
    throw core::ValueError(fmt::format("mode '{}' does not decode this model: {}", serving, choice.reason));
  }
  return choice.mode;
}

// The reason led by the chunk's entry name, unless it names the chunk
// already, as the errors of loading a chunk read.
std::string named_by_chunk(const format::ChunkEntry& entry, const std::exception& e) {
  const std::string what = e.what();
  return what.find(entry.file) == std::string::npos ? entry.file + ": " + what : what;
}

}  // namespace

std::string check_chunks_servable(const format::Container& container, const std::string& mode) {
  std::string serving = mode;
  for (const format::ChunkEntry& entry : container.manifest.chunks) {
    try {
      // One blob at a time: the check holds no more than a load of one chunk.
      const format::ChunkSections sections = format::read_chunk_bytes(container.read_chunk(entry.file));
      const format::ChunkMeta& chunk_meta = sections.chunk_meta;
      format::check_chunk_meta(chunk_meta, sections.chunk_meta_json, container.meta, entry,
                               container.manifest.t_overlap);
      if (auto problem = reader::spatial_scale_problem(chunk_meta.model_config)) throw core::ValueError(*problem);
      serving = serving_mode(chunk_meta, serving);
    } catch (const reader::NoReadingModeError& e) {
      // Where the plugin was looked for is the operator's business.
      throw UnservableChunkError(
          fmt::format("{}: {} mode 'tcnn_cuda' is not available on this server.", entry.file, e.native_reason()),
          named_by_chunk(entry, e));
    } catch (const std::exception& e) {
      const std::string reason = named_by_chunk(entry, e);
      throw UnservableChunkError(reason, reason);
    }
  }
  return serving.empty() ? "native_cpu" : serving;  // no chunk to tell: the load refuses it
}

}  // namespace qorv::server::services
