// Metrics aggregation for the sidecar: the chunks' records are parsed from
// their blobs and folded by the dataset's own aggregation, so the sidecar
// and a dataset's rebuilt metrics follow one rule.
#include "qorv/tiled/metrics_sidecar.hpp"

#include "qorv/dataset/quality_metrics.hpp"
#include "qorv/format/chunk_codec.hpp"

namespace qorv::tiled {

using core::Json;

namespace {

// The chunk records of the blobs that parse; the others are left out.
std::vector<format::ChunkMeta> chunk_metas(const format::NamedEntries& payload) {
  std::vector<format::ChunkMeta> metas;
  for (const auto& [name, blob] : payload) {
    try {
      metas.push_back(format::read_chunk_bytes(core::ByteView(blob.data(), blob.size())).chunk_meta);
    } catch (const std::exception&) {
      continue;
    }
  }
  return metas;
}

}  // namespace

std::optional<Json> aggregate_metrics_key(const format::NamedEntries& payload, const std::vector<std::string>& band_names,
                                          const std::string& key) {
  return dataset::aggregate_quality_metrics(chunk_metas(payload), band_names, key);
}

format::NamedEntries aggregate_metrics_sidecar(const format::NamedEntries& payload,
                                               const std::vector<std::string>& band_names) {
  const auto doc = dataset::quality_metrics_document(chunk_metas(payload), band_names);
  if (!doc) return {};
  const std::string text = core::dumps(*doc, core::DumpOptions{.indent = 2, .ensure_ascii = true});
  return {{"metrics.json", core::Bytes(text.begin(), text.end())}};
}

}  // namespace qorv::tiled
