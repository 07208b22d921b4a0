// A tiny container for the server tests: 3 frames of 4 x 5 pixels, 2 bands
// named "red" and "nir", a north-up transform, and optionally a mask that
// hides pixel (0, 0) in frame 1. `negated` gives another container of the
// same layout and size: every weight negated.
#pragma once

#include <filesystem>
#include <string>

#include "qorv/core/json.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "qorv/format/container.hpp"
#include "qorv/format/manifest.hpp"
#include "qorv/format/meta.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace qorv::test {

inline void write_tiny_container(const std::filesystem::path& path, bool with_mask = false, bool negated = false) {
  namespace ts = qorv::testing_support;
  ts::BlobParts p;
  p.model_config = ts::tiny_model_config(2);
  p.weights = ts::tiny_weights(p.model_config);
  if (negated) for (float& w : p.weights) w = -w;
  if (with_mask) p.mask_section = ts::mask_section(1, 3, 4, 5, {{0, 0, 0}, {0x80, 0, 0}, {0, 0, 0}});
  const auto meta = format::Meta::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "shape": [3, 4, 5, 2], "axes": ["time", "y", "x", "band"], "dtype": "float32",
    "bands": [{"name": "red"}, {"name": "nir"}], "crs": "EPSG:32633",
    "transform": {"a": 30, "b": 0, "c": 600, "d": 0, "e": -30, "f": 900},
    "time": {"values": ["2024-01-01T00:00:00", "2024-07-01T00:00:00", "2025-01-01T00:00:00"],
             "global_start": "2024-01-01T00:00:00", "global_end": "2025-01-01T00:00:00"}})"));
  const auto manifest = format::Manifest::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "chunk_grid": {"time": {"n": 1}, "y": {"n": 1}, "x": {"n": 1}},
    "chunks": [{"id": [0, 0, 0], "bounds": {"time": [0, 3], "y": [0, 4], "x": [0, 5]},
                "file": "chunks/t0000_y0000_x0000.qorvc", "size_bytes": 0}]})"));
  std::filesystem::create_directories(path.parent_path());
  format::write_container(path, meta, manifest, {{"chunks/t0000_y0000_x0000.qorvc", ts::make_chunk_blob(p)}});
}

// The same raster as two chunks side by side along x (columns 0-4 and 5-9,
// 10 columns in all), each the tiny chunk above, so that with the mask
// pixels (0, 0) and (0, 5) are hidden in frame 1.
inline void write_two_chunk_container(const std::filesystem::path& path, bool with_mask = false,
                                      bool negated = false) {
  namespace ts = qorv::testing_support;
  ts::BlobParts p;
  p.model_config = ts::tiny_model_config(2);
  p.weights = ts::tiny_weights(p.model_config);
  if (negated) for (float& w : p.weights) w = -w;
  if (with_mask) p.mask_section = ts::mask_section(1, 3, 4, 5, {{0, 0, 0}, {0x80, 0, 0}, {0, 0, 0}});
  const auto meta = format::Meta::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "shape": [3, 4, 10, 2], "axes": ["time", "y", "x", "band"], "dtype": "float32",
    "bands": [{"name": "red"}, {"name": "nir", "center_wavelength": 842.0}], "crs": "EPSG:32633",
    "transform": {"a": 30, "b": 0, "c": 600, "d": 0, "e": -30, "f": 900},
    "time": {"values": ["2024-01-01T00:00:00", "2024-07-01T00:00:00", "2025-01-01T00:00:00"],
             "global_start": "2024-01-01T00:00:00", "global_end": "2025-01-01T00:00:00"}})"));
  const auto manifest = format::Manifest::from_dict(core::loads(R"({
    "format": "qorv", "version": "0.9", "chunk_grid": {"time": {"n": 1}, "y": {"n": 1}, "x": {"n": 2}},
    "chunks": [{"id": [0, 0, 0], "bounds": {"time": [0, 3], "y": [0, 4], "x": [0, 5]},
                "file": "chunks/t0000_y0000_x0000.qorvc", "size_bytes": 0},
               {"id": [0, 0, 1], "bounds": {"time": [0, 3], "y": [0, 4], "x": [5, 10]},
                "file": "chunks/t0000_y0000_x0001.qorvc", "size_bytes": 0}]})"));
  std::filesystem::create_directories(path.parent_path());
  const auto blob = ts::make_chunk_blob(p);
  format::write_container(path, meta, manifest,
                          {{"chunks/t0000_y0000_x0000.qorvc", blob}, {"chunks/t0000_y0000_x0001.qorvc", blob}});
}

// The 4-frame real Landsat crop encoded with corrections, over a period
// that starts at midnight of the first day (the frames lie later that day),
// in time segments of `t_tile` frames (-1: one chunk).
inline void encode_landsat_crop(const std::filesystem::path& out, std::int64_t t_tile) {
  encoder::QORVConfig cfg;
  test::captured_stdout([&] { cfg = encoder::estimate_config(std::filesystem::path(QORV_TEST_DATA) / "landsat_crop", out); });
  cfg.params.update(core::loads(R"({
    "xy_hash_size": 10, "xy_base_resolution": 4, "xy_n_levels": 2, "xy_per_level_scale": 1.5,
    "xy_features_per_level": 2, "t_hash_size": 8, "t_base_resolution": 2, "t_n_levels": 2,
    "t_per_level_scale": 1.5, "t_features_per_level": 2, "decoder_hidden": 16, "n_hidden_layers": 1,
    "epochs": 1, "train_mode": "native_cpu", "early_stop": false})"));
  cfg.batch_size = 256;
  cfg.save_residuals = true;
  cfg.residual_threshold = 0.005;
  cfg.bake_preview = false;
  cfg.global_start_date = "2008-04-27";
  cfg.tiled_enabled = true;
  cfg.xy_tile_size = -1;
  cfg.t_tile_size = t_tile;
  test::captured_stdout([&] { encoder::compress(cfg); });
}

}  // namespace qorv::test
