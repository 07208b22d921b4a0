// The bridge over a multi-chunk dataset: construction and reader surface,
// delegated queries, and the chunk-local time of a global frame.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "support/test_helpers.hpp"
#include "viewer/bridge_fixtures.hpp"

namespace qorv::viewer {
namespace {

using core::Json;
using qorv::test::TempDir;

TEST(BridgeConstruction, SurfaceFromHeadsAndMetadata) {
  TempDir tmp;
  // The grid has 4 times, 6 rows, 8 columns and 2 bands, the sizes the shape below spells out.
  const auto path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  EXPECT_TRUE(MultiChunkReaderShim::is_composite);
  EXPECT_EQ(shim.mode, "native_cpu");
  EXPECT_EQ(shim.device, "cpu");
  EXPECT_TRUE(shim.has_residuals);
  ASSERT_TRUE(shim.mask_vol.has_value());
  EXPECT_EQ(shim.mask_vol->repr(), "<composite-mask>");
  EXPECT_FALSE(shim.mask_is_static);
  EXPECT_FALSE(shim.quant_mode.has_value());
  // This must come before any query: it shows that the fields checked above were filled without
  // decoding a chunk.
  EXPECT_TRUE(ds._chunk_readers().empty()) << "construction loads no reader";

  std::vector<std::string> keys;
  for (const auto& [k, v] : shim.dataset_meta.items()) keys.push_back(k);
  // The comparison covers the order of the keys as well as their names, so a key added or moved in
  // the metadata has to be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"shape", "height", "width", "n_bands", "dtype", "timestamps",
                                            "global_start_date", "global_end_date", "crs", "transform",
                                            "trans_matrix", "scale_factor", "data_range", "use_log", "block_size",
                                            "norm_mode", "local_xyz_params", "local_planar_params", "bounds",
                                            "t_norms"}));
  const Json& m = shim.dataset_meta;
  EXPECT_EQ(m["shape"], Json::array({4, 6, 8, 2}));
  EXPECT_EQ(m["transform"], Json::array({10.0, 0.0, 100.0, 0.0, -10.0, 500.0}));
  EXPECT_EQ(m["trans_matrix"], m["transform"]);
  EXPECT_EQ(m["global_start_date"], "2024-03-01T10:30:00");
  EXPECT_EQ(m["norm_mode"], 2);
  ASSERT_EQ(m["t_norms"].size(), 4u);
  // The four frames are evenly spaced, so their times run 0, 1/3, 2/3, 1.
  EXPECT_DOUBLE_EQ(m["t_norms"][1].get<double>(), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(m["t_norms"][3].get<double>(), 1.0);

  EXPECT_EQ(qorv::test::error_of<core::NotImplementedError>([&] { shim.model(Json::array()); }),
            "MultiChunkReaderShim.model is not directly callable. Use shim.reconstruct_window(...) for batched "
            "inference.");
  // Callers that treat the reader's model as a network can still switch it to evaluation and list
  // its parameters; calling it is what throws.
  EXPECT_TRUE(shim.model.eval().parameters().empty());
  EXPECT_THROW(shim._coords_from_rowcol(1, 2), core::NotImplementedError);
  shim.reset();
  // The second reset must do no harm. The first has closed the dataset, which the test and the
  // bridge share, so no query may follow.
  shim.reset();
  EXPECT_TRUE(ds.closed());
}

TEST(BridgeConstruction, TimeNormsNeedOneKindOfTimestamp) {
  TempDir tmp;
  auto spec = test::halo_grid();
  spec.edit_meta = [](format::Meta& m) {
    // One value has a UTC offset and the others have none, so they cannot be placed on one axis.
    // Construction still succeeds: the timestamps are kept and the normalised times are left
    // empty.
    m.time->values = std::vector<Json>{"2024-03-01 10:30:00", "2024-03-02T10:30:00Z", "2024-03-03", "2024-03-04"};
  };
  const auto path = test::write_grid_container(tmp / "mixed.qorv", spec);
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  EXPECT_EQ(shim.dataset_meta["timestamps"].size(), 4u);
  EXPECT_EQ(shim.dataset_meta["t_norms"], Json::array());
}

TEST(BridgeDelegation, WindowsFramesSeriesAndCoordinates) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  // A window without a positive height and width is empty, not an error; one negative side empties
  // both, but the band axis keeps its length of 2.
  EXPECT_EQ(shim.reconstruct_window().shape(), (core::Shape{0, 0, 2}));
  EXPECT_EQ(shim.reconstruct_window({.t_idx = 0, .height = 5, .width = -1}).shape(), (core::Shape{0, 0, 2}));
  const auto all = shim.reconstruct_window({.t_idx = 1, .row_off = 1, .col_off = 2, .height = 4, .width = 5});
  ASSERT_EQ(all.shape(), (core::Shape{4, 5, 2}));
  const auto one = shim.reconstruct_window({.t_idx = 1, .row_off = 1, .col_off = 2, .height = 4, .width = 5, .band_idx = 1});
  ASSERT_EQ(one.shape(), (core::Shape{4, 5, 1}));
  // Choosing a band keeps the third axis with length one, so the same cell is read at band 0 here
  // and at band 1 in the full window.
  EXPECT_EQ(one(3, 4, 0), all(3, 4, 1));
  // A band past the end gives an empty band axis here, whereas the single-frame call below throws
  // for band 2 of 2.
  EXPECT_EQ(shim.reconstruct_window({.t_idx = 1, .height = 2, .width = 2, .band_idx = 5}).shape(), (core::Shape{2, 2, 0}));

  // The fractional time is cut, not rounded: 1.9 means frame 1, which is why the result can be
  // compared with the window taken at t_idx 1.
  const auto frame = shim.reconstruct_single_frame(1.9, 0);
  ASSERT_EQ(frame.shape(), (core::Shape{6, 8}));
  // Cell (3, 4) of a window that starts at row 1, column 2 is raster pixel (4, 6).
  EXPECT_EQ(frame(4, 6), all(3, 4, 0));
  EXPECT_THROW(shim.reconstruct_single_frame(0, 2), core::IndexError);
  // Row and column are cut in the same way, so (4.7, 6.2) is pixel (4, 6).
  const auto series = shim.reconstruct_pixel_series(4.7, 6.2);
  ASSERT_EQ(series.shape(), (core::Shape{4, 2}));
  EXPECT_EQ(series(1, 0), frame(4, 6));

  // A window reaching past the raster keeps its shape; the cells no chunk
  // covers hold the missing fill (NaN here), the others the frame's values.
  const auto edge = shim.reconstruct_window({.t_idx = 1, .row_off = 4, .col_off = 6, .height = 4, .width = 5});
  ASSERT_EQ(edge.shape(), (core::Shape{4, 5, 2}));
  // NaN compares unequal to itself, so two missing cells need a test of their own to count as
  // equal.
  const auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
  EXPECT_TRUE(same(edge(0, 0, 0), frame(4, 6)));
  EXPECT_TRUE(same(edge(1, 1, 0), frame(5, 7)));
  EXPECT_TRUE(std::isnan(edge(2, 0, 0)) && std::isnan(edge(0, 2, 1)) && std::isnan(edge(3, 4, 1)));
  const auto outside = shim.reconstruct_window({.t_idx = 1, .row_off = -9, .col_off = -9, .height = 3, .width = 2});
  ASSERT_EQ(outside.shape(), (core::Shape{3, 2, 2}));
  EXPECT_TRUE(std::all_of(outside.begin(), outside.end(), [](float v) { return std::isnan(v); }));
  // 2^20 by 2^20 cells would take 4 TiB per band as floats; the size is refused with an error
  // instead of being allocated.
  EXPECT_THROW(shim.reconstruct_window({.t_idx = 1, .height = 1 << 20, .width = 1 << 20}), core::ValueError);
}

TEST(BridgeDelegation, ThePixelThatContainsAPointAsTheDatasetMapsIt) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  // Transform (10, 0, 100, 0, -10, 500): pixel (r, c) spans x [100 + 10c,
  // 110 + 10c) and y (490 - 10r, 500 - 10r].
  struct Case {
    double x, y;
    std::int64_t row, col;
  };
  // (125, 465) gives column 2.5 and row 3.5, so (3, 2). Just outside the corner, (99.9, 500.1)
  // gives -0.01 on both axes; flooring yields -1, where a cast would name pixel (0, 0) for a point
  // beyond the raster.
  for (const Case& c : {Case{125.0, 465.0, 3, 2}, Case{129.99, 460.01, 3, 2}, Case{100.0, 500.0, 0, 0},
                        Case{99.9, 500.1, -1, -1}, Case{80.0, 520.0, -2, -2}, Case{179.9, 440.1, 5, 7}}) {
    const auto rc = shim._lonlat_to_rowcol(c.x, c.y);
    EXPECT_EQ(rc, (std::pair<std::int64_t, std::int64_t>{c.row, c.col})) << c.x << " " << c.y;
    EXPECT_EQ(rc, ds._resolve_point(std::nullopt, std::vector<double>{c.x, c.y})) << c.x << " " << c.y;
  }
}

TEST(BridgeChunkTime, FramesAndNormalisedTimes) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  Json meta = testing_support::simple_dataset_meta(10, 2, 2, 2);
  Json norms = Json::array();
  // The stored times run from 0.01 to 0.46, unlike the evenly spread k / 9, so a looked-up value
  // cannot be confused with a computed one.
  for (int i = 0; i < 10; ++i) norms.push_back(0.05 * i + 0.01);
  meta["t_norms"] = norms;
  meta["global_start_date"] = "2024-03-02T22:30:00";
  meta["global_end_date"] = "2024-03-04T10:30:00";
  const auto r = test::loaded_reader(meta);
  // Global frame 12 in a chunk covering frames 10 to 20 is local frame 2, whose stored time is
  // 0.11.
  EXPECT_DOUBLE_EQ(shim._chunk_t_val(*r, 12, std::nullopt, {10, 20}), norms[2].get<double>());
  // Past the stored list: the frames spread evenly over the stored range.
  EXPECT_DOUBLE_EQ(shim._chunk_t_val(*r, 25, std::nullopt, {15, 25}), 10.0 / 9.0);
  // Frame 14 lies one before the chunk's start at 15, so it extends below zero as -1/9 instead of
  // wrapping around or being clamped.
  EXPECT_DOUBLE_EQ(shim._chunk_t_val(*r, 14, std::nullopt, {15, 25}), -1.0 / 9.0);
  EXPECT_DOUBLE_EQ(shim._chunk_t_val(*r, 40, std::nullopt, {40, 41}), 0.0 + norms[0].get<double>());
  EXPECT_EQ(shim._chunk_t_val(*r, std::nullopt, std::nullopt, {0, 4}), 0.0);
  // Container span 72 h, chunk span 36 h starting 36 h in.
  struct Case {
    double t_norm, want;
  };
  // 0.75 of 72 h is 54 h, which is 18 h into the chunk: 18 / 36 = 0.5. Times before the chunk are
  // not clipped: 0.25 is 18 h, so (18 - 36) / 36 = -0.5.
  for (const Case c : {Case{0.75, 0.5}, Case{0.5, 0.0}, Case{1.0, 1.0}, Case{0.25, -0.5}}) {
    EXPECT_DOUBLE_EQ(shim._chunk_t_val(*r, std::nullopt, c.t_norm, {0, 4}), c.want) << c.t_norm;
  }
  // Just the start gets an offset here while the end has none, so the chunk's own range cannot be
  // subtracted.
  meta["global_start_date"] = "2024-03-02T22:30:00Z";
  const auto mixed = test::loaded_reader(meta);
  EXPECT_THROW(shim._chunk_t_val(*mixed, std::nullopt, 0.5, {0, 4}), core::TypeError);
  // A chunk range with offsets against an offset-free container range: the
  // offset-free ends are UTC whatever the host's zone.
  meta["global_end_date"] = "2024-03-04T10:30:00+00:00";
  const auto aware = test::loaded_reader(meta);
  const char* tz = std::getenv("TZ");
  // The text is copied before setenv, which may invalidate the pointer from getenv; afterwards the
  // pointer serves just to tell whether the variable was set.
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // New York is five hours behind UTC on these dates. Reading the container's ends as local time
  // would give (5 + 54 - 36) / 36, about 0.64, instead of 0.5.
  const double v = shim._chunk_t_val(*aware, std::nullopt, 0.75, {0, 4});
  tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_DOUBLE_EQ(v, 0.5);
}

}  // namespace
}  // namespace qorv::viewer
