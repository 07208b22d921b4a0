// Containers and readers for the bridge tests: a 2 x 2 x 2 chunk grid with
// spatial and temporal halos whose chunk (1, 1, 1) masks one pixel and
// carries one residual, both written in its stored grid's local indices; and
// single chunk readers with hand-set metadata.
#pragma once

#include <filesystem>

#include "dataset/grid_fixtures.hpp"
#include "qorv/reader/reader.hpp"
#include "support/chunk_fixtures.hpp"

namespace qorv::test {

// Global frame 2, pixel (4, 5) is masked; global frame 3, pixel (5, 6), band
// 1 has residual +7. T 4, H 6, W 8, C 2; cores cut at frame 2, row 3, column
// 4; halos of one pixel and one frame.
inline GridSpec halo_grid() {
  GridSpec s;
  s.T = 4;
  s.H = 6;
  s.W = 8;
  s.t_cuts = {2};
  s.y_cuts = {3};
  s.x_cuts = {4};
  s.overlap = 1;
  s.t_overlap = 1;
  s.tweak = [](testing_support::BlobParts& p, std::size_t k) {
    if (k != 7) return;  // chunk (1, 1, 1): stored frames [1, 4), rows [2, 6), columns [3, 8)
    const std::int32_t T = 3, H = 4, W = 5;
    std::vector<core::Bytes> frames(3, core::Bytes(3, 0));
    const int f = 2 * W + 2;  // local (2, 2) = global (4, 5)
    frames[1][f / 8] = static_cast<std::uint8_t>(1u << (7 - f % 8));
    p.mask_section = testing_support::mask_section(1, T, H, W, frames);
    p.residual_section =
        testing_support::chunked_residual_section(T, H, W, 2, {{}, {}, {{(3 * W + 3) * 2 + 1, 7}}});
    p.residual_info = core::Json{{"outlier_count", 1}};
  };
  return s;
}

// A loaded single-chunk reader over a tiny model with `meta` as its
// dataset_meta.
inline std::unique_ptr<reader::QORVReader> loaded_reader(const core::Json& meta, std::int64_t bh = 1,
                                                         std::int64_t bw = 1, const std::string& mode = "native_cpu",
                                                         reader::ReaderOptions options = {}) {
  auto r = std::make_unique<reader::QORVReader>(mode, std::move(options));
  testing_support::BlobParts p;
  p.model_config = testing_support::tiny_model_config(core::to_int(meta["n_bands"]), bh, bw);
  p.weights = testing_support::tiny_weights(p.model_config);
  r->load_chunk_bytes(testing_support::make_chunk_blob(p), meta);
  return r;
}

}  // namespace qorv::test
