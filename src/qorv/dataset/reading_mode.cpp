// The reading mode a program takes when it is given none.
#include "qorv/dataset/dataset.hpp"

namespace qorv::dataset {

namespace {

// The stored description of a chunk's model: what a mode is chosen from.
format::ChunkMeta chunk_model(const format::Container& container, const std::string& file) {
  return format::read_chunk_bytes(container.read_chunk(file)).chunk_meta;
}

}  // namespace

reader::ModeChoice QORVDataset::reading_mode_of_chunk(const format::ChunkMeta& chunk_meta, const std::string& preferred) {
  return reader::reading_mode_for(chunk_meta.model_config, core::find(chunk_meta.extras, "norm_mode"), preferred);
}

reader::ModeChoice QORVDataset::reading_mode(const std::string& path, const std::string& preferred) {
  const format::Container container = format::Container::open(path, path);
  // Every chunk of a container comes from one compressor: the first tells.
  if (container.manifest.chunks.empty()) return {preferred, "the container holds no chunk"};
  return reading_mode_of_chunk(chunk_model(container, container.manifest.chunks.front().file), preferred);
}

reader::ModeChoice QORVDataset::reading_mode_of_readable(const std::string& path, const std::string& preferred) {
  return reading_mode_of_readable(format::Container::open(path, path), preferred);
}

reader::ModeChoice QORVDataset::reading_mode_of_readable(const format::Container& container,
                                                         const std::string& preferred) {
  if (container.manifest.chunks.empty()) return {preferred, "the container holds no chunk"};
  for (const auto& entry : container.manifest.chunks) {
    std::optional<format::ChunkMeta> chunk_meta;
    try {
      chunk_meta = chunk_model(container, entry.file);
    } catch (const std::exception&) {
      continue;  // the caller reports the chunks that cannot be read
    }
    reader::ModeChoice choice = reading_mode_of_chunk(*chunk_meta, preferred);
    if (&entry != &container.manifest.chunks.front()) choice.reason += "; told by " + entry.file;
    return choice;
  }
  return {preferred, "no chunk can be read to tell"};
}

}  // namespace qorv::dataset
