// Container throughput: whole-entry reads from one open container (serial and
// from several threads), opening a large directory, splitting chunk blobs
// and the zstd round trip of a weights section.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "qorv/core/writes/part_files.hpp"
#include "qorv/encoder/sections/compression.hpp"
#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorv;

// Two kinds of measurement share these helpers: the container benchmarks read a file that Fixture
// writes to a temporary folder, while the codec benchmarks work on blobs held in memory. One
// encoder makes the entry names, so the names a fixture records are the ones its reads ask for.
// Building the data stays outside the timed loops.
std::string chunk_name(std::int64_t t) {
  return format::encode_chunk_filename({t, 0, 0}, {"time", "y", "x"});
}

// The fixed seed gives the same bytes on every run. Masking leaves values 0 to 15, at most 4 bits
// of information per byte, so entropy coding alone can roughly halve the data.
core::Bytes noise(std::size_t n) {
  std::mt19937 rng(7);
  core::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() & 0x0F);  // compressible, like weights
  return b;
}

format::ChunkMeta chunk_meta() {
  format::ChunkMeta m;
  m.quantization_info.mode = "float16";
  m.train_data_range = core::Json::array({core::Json::array({0.0, 1.0})});
  return m;
}

// A container of `n` chunks of `size` bytes each, one frame per chunk,
// written once per process.
struct Fixture {
  fs::path dir;
  fs::path path;
  std::vector<std::string> names;

  Fixture(int n, std::size_t size) {
    dir = qorv::core::make_temporary_folder("qorv-bench");
    format::Meta meta;
    meta.shape = {n, 256, 256, 4};
    meta.axes = {"time", "y", "x", "band"};
    meta.dtype = "float32";
    format::Manifest manifest;
    format::NamedEntries chunks;
    // The payload is generated and encoded once, then copied into each entry. Chunks differ only
    // in name, id and time bounds.
    const core::Bytes blob = format::write_chunk_bytes(chunk_meta(), noise(size), {});
    for (int i = 0; i < n; ++i) {
      names.push_back(chunk_name(i));
      format::ChunkEntry e;
      e.id = {i, 0, 0};
      e.bounds.set("time", {i, i + 1});
      e.file = names.back();
      manifest.chunks.push_back(e);
      chunks.emplace_back(names.back(), blob);
    }
    path = format::write_container(dir / "bench.qorv", meta, manifest, std::move(chunks));
  }
  ~Fixture() {
    // The error_code overload reports a failed removal in ec instead of throwing, since an
    // exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Fixture& medium() {
  static const Fixture f(64, std::size_t{4} << 20);  // 256 MiB
  return f;
}

void BM_ReadChunkSerial(benchmark::State& state) {
  const Fixture& f = medium();
  format::Container c(f.path);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.read_chunk(f.names[i++ % f.names.size()]));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{4} << 20));
}
BENCHMARK(BM_ReadChunkSerial)->Unit(benchmark::kMillisecond);

void BM_ReadChunkThreads(benchmark::State& state) {
  const Fixture& f = medium();
  format::Container c(f.path);
  const int n_threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Each jthread joins when the vector is destroyed at the end of the iteration, so the timing
    // covers thread start and join as well as the reads.
    std::vector<std::jthread> threads;
    for (int t = 0; t < n_threads; ++t) {
      threads.emplace_back([&, t] {
        // Threads read in strides: with 8 threads, thread 1 takes chunks 1, 9, 17 and so on up to
        // 57. Each name is read once per iteration for either argument, which keeps the byte total
        // below at 64 chunks.
        for (std::size_t i = static_cast<std::size_t>(t); i < f.names.size(); i += static_cast<std::size_t>(n_threads)) {
          benchmark::DoNotOptimize(c.read_chunk(f.names[i]));
        }
      });
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * (std::int64_t{4} << 20));
}
BENCHMARK(BM_ReadChunkThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenLargeDirectory(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count, and the container should be written only once.
  static const Fixture f(70000, 16);
  for (auto _ : state) benchmark::DoNotOptimize(format::Container(f.path).list_chunk_files());
}
BENCHMARK(BM_OpenLargeDirectory)->Unit(benchmark::kMillisecond);

void BM_ReadChunkBytes(benchmark::State& state) {
  const core::Bytes blob = format::write_chunk_bytes(chunk_meta(), noise(std::size_t{4} << 20), noise(1 << 16));
  for (auto _ : state) benchmark::DoNotOptimize(format::read_chunk_bytes(blob));
  // This rate counts the encoded blob, whereas the zstd round trip counts its uncompressed input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
BENCHMARK(BM_ReadChunkBytes)->Unit(benchmark::kMicrosecond);

void BM_ZstdRoundTrip(benchmark::State& state) {
  const core::Bytes data = noise(std::size_t{4} << 20);
  for (auto _ : state) {
    const core::Bytes frame = encoder::fast_compress(data);
    benchmark::DoNotOptimize(encoder::fast_decompress(frame, data.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ZstdRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
