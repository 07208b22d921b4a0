#include "qorv/server/services/load_checks.hpp"

#include <fmt/format.h>

#include "qorv/format/chunk_checks.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/reader/mode_choice.hpp"
#include "qorv/reader/model_checks.hpp"

namespace qorv::server::services {

namespace {

// The mode that serves this chunk's model: `serving` when it decodes it,
// or, with none chosen yet, what the mode choice tells.
std::string chunk_serving_mode(const format::ChunkMeta& chunk_meta, const std::string& serving) {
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
std::string named_by_chunk(const std::string& file, const std::string& what) {
  return what.find(file) == std::string::npos ? file + ": " + what : what;
}

[[noreturn]] void refuse(const std::string& file, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::FileChangedError&) {
    throw;  // about the file, not the chunk: the load is answered as such
  } catch (const reader::NoReadingModeError& e) {
    // Where the plugin was looked for is the operator's business.
    throw UnservableChunkError(
        fmt::format("{}: {} mode 'tcnn_cuda' is not available on this server.", file, e.native_reason()),
        named_by_chunk(file, e.what()));
  } catch (const std::exception& e) {
    const std::string reason = named_by_chunk(file, e.what());
    throw UnservableChunkError(reason, reason);
  } catch (...) {
    throw UnservableChunkError(file + ": unknown error", file + ": unknown error");
  }
}

}  // namespace

std::string serving_mode(const format::Container& container, const std::string& mode, RecordRefusal& refusal) {
  std::string serving = mode;
  const auto& chunks = container.manifest.chunks;
  refusal = RecordRefusal{chunks.size(), nullptr};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const format::ChunkEntry& entry = chunks[i];
    try {
      // One blob at a time: the check holds no more than a load of one chunk.
      const format::ChunkSections sections = format::read_chunk_bytes(container.read_chunk(entry.file));
      const format::ChunkMeta& chunk_meta = sections.chunk_meta;
      format::check_chunk_meta(chunk_meta, sections.chunk_meta_json, container.meta, entry,
                               container.manifest.t_overlap);
      if (auto problem = reader::loaded_model_problem(chunk_meta.model_config)) throw core::ValueError(*problem);
      serving = chunk_serving_mode(chunk_meta, serving);
    } catch (...) {
      // A first chunk that refuses leaves no mode to read the others in.
      if (i == 0) refuse(entry.file, std::current_exception());
      refusal = RecordRefusal{i, std::current_exception()};
      break;
    }
  }
  return serving.empty() ? "native_cpu" : serving;  // no chunk to tell: the load refuses it
}

void check_chunks_servable(const dataset::QORVDataset& ds, const RecordRefusal& records) {
  const auto& chunks = ds.manifest().chunks;
  const std::vector<dataset::ChunkReadFailure> failed = ds.chunk_read_failures(/*first_only=*/true);
  if (!failed.empty() && failed.front().chunk < records.chunk) {
    refuse(failed.front().file, failed.front().error);
  }
  if (records.error) refuse(chunks[records.chunk].file, records.error);
}

void check_sidecars_readable(const format::Container& container) {
  const auto failed = container.unreadable_sidecars();
  if (failed.empty()) return;
  try {
    std::rethrow_exception(failed.front().error);
  } catch (const core::FileChangedError&) {
    throw;
  } catch (const core::Error& e) {
    e.raise_with(failed.front().name + ": " + e.message());
  }
}

std::optional<std::string> file_refusal(const std::exception& error) {
  const auto* e = dynamic_cast<const core::Error*>(&error);
  if (e == nullptr) return std::nullopt;
  const bool of_the_file = dynamic_cast<const core::ValueError*>(e) || dynamic_cast<const core::TypeError*>(e) ||
                           dynamic_cast<const core::KeyError*>(e) || dynamic_cast<const core::IndexError*>(e) ||
                           dynamic_cast<const core::BadZipFile*>(e) || dynamic_cast<const core::QORVError*>(e) ||
                           dynamic_cast<const core::NotImplementedError*>(e) ||
                           dynamic_cast<const core::OSError*>(e);
  if (!of_the_file || dynamic_cast<const core::QueryMemoryError*>(e)) return std::nullopt;
  return core::error_str(*e);
}

}  // namespace qorv::server::services
