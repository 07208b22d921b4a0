// The demo: writes a one-chunk container from an in-memory record set and
// lists it back, so a fresh checkout shows the format round trip end to end.
#include <cstdio>
#include <filesystem>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"
#include "qorv/encoder/compression.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"

using namespace qorv;

int main() {
  try {
    namespace fs = std::filesystem;
    const fs::path out = fs::temp_directory_path() / "qorv_demo" / "demo.qorv";
    fs::create_directories(out.parent_path());

    format::Meta meta = format::Meta::from_dict(core::loads(R"({
      "format": "qorv", "version": "0.9", "shape": [2, 4, 4, 1], "axes": ["time", "y", "x", "band"], "dtype": "float32",
      "bands": [{"name": "ndvi"}],
      "time": {"values": ["2024-01-01T10:30:00", "2024-07-01T10:30:00"]}})"));
    format::Manifest manifest = format::Manifest::from_dict(core::loads(R"({
      "format": "qorv", "version": "0.9", "chunk_grid": {"time": {"n": 1}, "y": {"n": 1}, "x": {"n": 1}},
      "chunks": [{"id": [0, 0, 0], "bounds": {"time": [0, 2], "y": [0, 4], "x": [0, 4]},
                  "file": "chunks/t0000_y0000_x0000.qorvc", "size_bytes": 0}]})"));
    format::ChunkMeta chunk;
    chunk.model_config = core::loads(R"({"type": "HashField", "n_bands": 1})");
    chunk.quantization_info.mode = "float16";
    chunk.train_data_range = core::loads("[[0.0, 1.0]]");
    const core::Bytes weights = encoder::fast_compress(core::Bytes(64, 0));
    const core::Bytes blob = format::write_chunk_bytes(chunk, weights, {});

    const fs::path written = format::write_container(out, meta, manifest, {{manifest.chunks[0].file, blob}});
    std::printf("demo: wrote %s (%ju bytes)\n", written.c_str(), static_cast<std::uintmax_t>(fs::file_size(written)));

    format::Container c = format::Container::open(written);
    std::printf("demo: %s\n", c.repr().c_str());
    for (const auto& entry : c.manifest.chunks) {
      const auto sections = format::read_chunk_bytes(c.read_chunk(entry.file));
      std::printf("demo: chunk %s: %zu weight bytes, quantization %s\n", entry.file.c_str(),
                  sections.weights_bytes.size(), sections.chunk_meta.quantization_info.mode.c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", core::error_line(e).c_str());
    return 1;
  }
}
