// The reading mode a program takes when it is given none.
#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

reader::ModeChoice QORVDataset::reading_mode(const std::string& path, const std::string& preferred) {
  const format::Container container = format::Container::open(path, path);
  // Every chunk of a container comes from one compressor: the first tells.
  if (container.manifest.chunks.empty()) return {preferred, "the container holds no chunk"};
  const core::Bytes blob = container.read_chunk(container.manifest.chunks.front().file);
  const format::ChunkMeta chunk_meta = format::read_chunk_bytes(blob).chunk_meta;
  return reader::reading_mode_for(chunk_meta.model_config, core::find(chunk_meta.extras, "norm_mode"), preferred);
}

}  // namespace qorv::dataset
