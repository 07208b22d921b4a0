// Hand-made multi-chunk containers for the dataset tests: a cube cut into a
// grid of chunks along time, rows and columns (with optional halos), each
// chunk a tiny deterministic model of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qorv/format/chunk_codec.hpp"
#include "qorv/format/container.hpp"
#include "support/chunk_fixtures.hpp"

namespace qorv::test {

struct GridSpec {
  std::int64_t T = 6, H = 12, W = 10, C = 2;
  // Cut positions inside each axis (empty: one chunk along it).
  std::vector<std::int64_t> t_cuts{}, y_cuts{}, x_cuts{};
  std::int64_t overlap = 0, t_overlap = 0;
  bool with_transform = true;
  bool with_time = true;
  std::vector<std::string> band_names{"red", "nir"};
  // Called per chunk blob part to add records (quality metrics, ...).
  std::function<void(testing_support::BlobParts&, std::size_t)> tweak{};
  format::NamedEntries sidecars{};
  // Last word on the dataset document (sensors, fill value, ...).
  std::function<void(format::Meta&)> edit_meta{};
  std::function<void(format::Manifest&)> edit_manifest{};
};

inline std::vector<format::IndexRange> cut(std::int64_t n, const std::vector<std::int64_t>& cuts) {
  std::vector<format::IndexRange> out;
  std::int64_t lo = 0;
  for (auto c : cuts) {
    out.push_back({lo, c});
    lo = c;
  }
  out.push_back({lo, n});
  return out;
}

inline format::Meta grid_meta(const GridSpec& s) {
  format::Meta m;
  m.shape = {s.T, s.H, s.W, s.C};
  m.axes = {"time", "y", "x", "band"};
  m.dtype = "float32";
  for (std::int64_t b = 0; b < s.C; ++b) {
    format::BandInfo bi;
    bi.name = b < static_cast<std::int64_t>(s.band_names.size()) ? s.band_names[static_cast<std::size_t>(b)]
                                                                  : fmt::format("b{}", b);
    m.bands.push_back(bi);
  }
  if (s.with_transform) m.transform = format::Affine(10.0, 0.0, 100.0, 0.0, -10.0, 500.0);
  if (s.with_time) {
    format::TimeInfo t;
    t.values = std::vector<core::Json>{};
    for (std::int64_t i = 0; i < s.T; ++i) t.values->push_back(fmt::format("2024-03-{:02d}T10:30:00", 1 + i));
    t.global_start = core::Json("2024-03-01T10:30:00");
    t.global_end = core::Json(fmt::format("2024-03-{:02d}T10:30:00", s.T));
    m.time = t;
  }
  return m;
}

// Writes the container and returns its path.
inline std::filesystem::path write_grid_container(const std::filesystem::path& path, const GridSpec& s) {
  const auto ts = cut(s.T, s.t_cuts), ys = cut(s.H, s.y_cuts), xs = cut(s.W, s.x_cuts);
  format::Manifest man;
  man.overlap = s.overlap;
  man.t_overlap = s.t_overlap;
  man.chunk_grid.set("time", {static_cast<std::int64_t>(ts.size()), false, std::nullopt});
  man.chunk_grid.set("y", {static_cast<std::int64_t>(ys.size()), false, std::nullopt});
  man.chunk_grid.set("x", {static_cast<std::int64_t>(xs.size()), false, std::nullopt});
  format::NamedEntries chunks;
  const core::Json cfg = testing_support::tiny_model_config(s.C);
  for (std::size_t ti = 0; ti < ts.size(); ++ti)
    for (std::size_t yi = 0; yi < ys.size(); ++yi)
      for (std::size_t xi = 0; xi < xs.size(); ++xi) {
        format::ChunkEntry e;
        e.id = {static_cast<std::int64_t>(ti), static_cast<std::int64_t>(yi), static_cast<std::int64_t>(xi)};
        e.bounds.set("time", ts[ti]);
        e.bounds.set("y", ys[yi]);
        e.bounds.set("x", xs[xi]);
        e.file = format::encode_chunk_filename(e.id, {"time", "y", "x"});
        testing_support::BlobParts parts;
        parts.model_config = cfg;
        parts.weights = testing_support::tiny_weights(cfg, static_cast<std::uint32_t>(11 + chunks.size()));
        parts.train_data_range = core::Json::array();
        for (std::int64_t b = 0; b < s.C; ++b) parts.train_data_range.push_back(core::Json::array({0.0, 100.0}));
        if (s.tweak) s.tweak(parts, chunks.size());
        core::Bytes blob = testing_support::make_chunk_blob(parts);
        e.size_bytes = static_cast<std::int64_t>(blob.size());
        man.chunks.push_back(e);
        chunks.emplace_back(e.file, std::move(blob));
      }
  format::Meta meta = grid_meta(s);
  if (s.edit_meta) s.edit_meta(meta);
  if (s.edit_manifest) s.edit_manifest(man);
  return format::write_container(path, meta, man, std::move(chunks), {.sidecars = s.sidecars});
}

// A 2-frame 4 x 4 container whose chunk loads (frames decode when read) but
// whose last frame's corrections fail their check sum, so reading that
// frame fails: what an export, `qorv info` and a writer that decodes too
// early each meet.
inline std::filesystem::path write_damaged_corrections_container(const std::filesystem::path& path) {
  GridSpec s;
  s.T = 2;
  s.H = 4;
  s.W = 4;
  s.tweak = [](testing_support::BlobParts& parts, std::size_t) {
    parts.residual_info = core::Json{{"outlier_count", 3}};
    parts.residual_section = testing_support::chunked_residual_section(2, 4, 4, 2, {{{3, 7}}, {{5, -4}, {9, 2}}});
    // The last frame's values end the section: their check sum breaks.
    for (std::size_t k = 1; k <= 4; ++k) parts.residual_section[parts.residual_section.size() - k] ^= 0x5A;
  };
  return write_grid_container(path, s);
}

}  // namespace qorv::test
