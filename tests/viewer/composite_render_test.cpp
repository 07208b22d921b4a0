// Composite masks and residuals and the decimated render over a container
// whose chunks store halos: chunk-local indices count from each chunk's
// stored origin, so the masked pixel and the residual land where they were
// written, and seams blend like the dataset's own reads.
#include <cmath>

#include <gtest/gtest.h>

#include "dataset/grid_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/viewer/interactive/render/frame_renderer.hpp"
#include "qorv/viewer/interactive/source/bridge_source.hpp"
#include "qorv/viewer/mosaic_bridge/mosaic_bridge.hpp"
#include "support/test_helpers.hpp"
#include "viewer/bridge_fixtures.hpp"

namespace qorv::viewer {
namespace {

using core::NdArray;
using qorv::test::TempDir;

// Checks masks, residuals and decimated renders through a shim over a dataset, first on the halo
// grid, then on single readers and a damaged container. The grid has one masked pixel, (4, 5) at
// frame 2, and one residual, +7 at (5, 6) band 1 of frame 3, so a wrong origin or frame shows up
// as a miss. Each fixture test gets a fresh container, dataset and shim, so cached readers do not
// carry over. Some decode tests swap in a network that returns its input coordinates, which are
// compared with values worked out by hand.
std::vector<std::int64_t> iota(std::int64_t n) {
  std::vector<std::int64_t> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Member order matters: the container is written under tmp, the dataset opens that path and the
// shim is built on the dataset; destruction runs the other way round.
class HaloGrid : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  dataset::QORVDataset ds{path.string(), "native_cpu"};
  MultiChunkReaderShim shim{ds};
};

TEST_F(HaloGrid, FrameMaskAndPixelSeriesAtTheWrittenPixel) {
  // Time 2.9 is cut to frame 2; rounding would give frame 3, where nothing is masked.
  const NdArray<bool> m = shim.get_mask(2.9);
  std::int64_t masked = 0;
  for (bool b : m) masked += b;
  EXPECT_EQ(masked, 1);
  EXPECT_TRUE(m(4, 5));
  const NdArray<bool> later = shim.get_mask(3), before = shim.get_mask(-1);
  EXPECT_EQ(std::count(later.begin(), later.end(), true), 0);
  EXPECT_EQ(std::count(before.begin(), before.end(), false), 0) << "frames no chunk covers are masked";

  const NdArray<bool> s = shim.get_pixel_mask_series(4, 5);
  EXPECT_EQ(std::vector<bool>(s.begin(), s.end()), (std::vector<bool>{false, false, true, false}));
  const NdArray<bool> outside = shim.get_pixel_mask_series(-1, 0);
  EXPECT_EQ(std::count(outside.begin(), outside.end(), true), 4);

  // Answers follow the requested order, duplicates included: rows 4, 0, 4 and columns 5, 1 put the
  // masked pixel at (0, 0) and again at (2, 0). With no time given, as in the call after, even
  // that pixel reads false.
  const NdArray<bool> d = shim.get_mask_decimated(2.0, {4, 0, 4}, {5, 1});
  EXPECT_TRUE(d(0, 0));
  EXPECT_TRUE(d(2, 0));
  EXPECT_FALSE(d(1, 0) || d(0, 1) || d(1, 1) || d(2, 1));
  const NdArray<bool> none = shim.get_mask_decimated(std::nullopt, {4}, {5});
  EXPECT_FALSE(none(0, 0));
}

TEST_F(HaloGrid, ResidualFrameAtTheWrittenPixel) {
  // 3.4 is cut to frame 3. The outlier is stored at local (3, 3), and the chunk's stored origin at
  // row 2, column 3 turns that into (5, 6). The sum of 7 shows that no other cell received it.
  const auto r3 = shim.get_residual(3.4);
  ASSERT_TRUE(r3.has_value());
  ASSERT_EQ(r3->shape(), (core::Shape{6, 8, 2}));
  float sum = 0;
  for (float v : *r3) sum += v;
  EXPECT_EQ((*r3)(5, 6, 1), 7.0f);
  EXPECT_EQ(sum, 7.0f);
  EXPECT_FALSE(shim.get_residual(4).has_value());
  const auto r2 = shim.get_residual(2);  // a stored frame without outliers still counts
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(std::count(r2->begin(), r2->end(), 0.0f), r2->size());
}

TEST_F(HaloGrid, RenderMatchesTheDatasetAndAppliesMaskAndResidual) {
  const auto rows = iota(6), cols = iota(8);
  // Frame 0 lies in the first time segment's stored frames only, so the
  // dataset's read blends exactly the chunks the render blends.
  const NdArray<float> view = shim.render_decimated_window(std::nullopt, 0, rows, cols);
  const NdArray<float> frame = ds.read(dataset::TimeValue(std::int64_t{0}));
  ASSERT_EQ(view.shape(), frame.shape());
  for (std::int64_t i = 0; i < view.size(); ++i) EXPECT_NEAR(view[i], frame[i], 1e-3f * (1 + std::abs(frame[i])));

  const NdArray<float> masked = shim.render_decimated_window(std::nullopt, 2, rows, cols);
  EXPECT_TRUE(std::isnan(masked(4, 5, 0)) && std::isnan(masked(4, 5, 1)));
  EXPECT_FALSE(std::isnan(masked(4, 4, 0)));
  const NdArray<float> unmasked = shim.render_decimated_window(std::nullopt, 2, rows, cols, {.apply_mask = false});
  EXPECT_FALSE(std::isnan(unmasked(4, 5, 0)));

  // In this one-cell window, output (0, 0) is global (5, 6). Subtracting the two renders isolates
  // the residual, and band 0, which has none, must match exactly.
  const NdArray<float> with = shim.render_decimated_window(std::nullopt, 3, {5}, {6});
  const NdArray<float> without = shim.render_decimated_window(std::nullopt, 3, {5}, {6}, {.add_residuals = false});
  EXPECT_NEAR(with(0, 0, 1) - without(0, 0, 1), 7.0f, 1e-4);
  EXPECT_EQ(with(0, 0, 0), without(0, 0, 0));
}

TEST_F(HaloGrid, RenderEdgesAndReaderRelease) {
  // An empty row list empties the whole result: the width is 0 too, though five columns are asked
  // for, and only the band count stays.
  EXPECT_EQ(shim.render_decimated_window(std::nullopt, 0, {}, {1, 2, 3, 4, 5}).shape(), (core::Shape{0, 0, 2}));
  // Rows 6 and 9 lie past the last row, 5, and frame 7 below past the last frame, 3; both give
  // NaN, not an error. These calls come before any render that reaches a chunk, because the cache
  // is then expected to be empty.
  const NdArray<float> outside = shim.render_decimated_window(std::nullopt, 0, {6, 9}, {0});
  EXPECT_TRUE(std::all_of(outside.begin(), outside.end(), [](float v) { return std::isnan(v); }));
  const NdArray<float> late = shim.render_decimated_window(std::nullopt, 7, {0}, {0});
  EXPECT_TRUE(std::isnan(late[0]));
  EXPECT_TRUE(ds._chunk_readers().empty()) << "skipped chunks load no reader";

  // A reader someone else holds leaves the cache but stays loaded.
  const auto held = ds._chunk_reader(ds.manifest().chunks.front());
  shim.render_decimated_window(std::nullopt, 1, iota(6), iota(8), {.retain_readers = false});
  EXPECT_TRUE(ds._chunk_readers().empty());
  EXPECT_TRUE(held->has_model());
  // Frame 1 is stored in all eight chunks, being a halo frame of the second time segment, yet only
  // the four whose core frames include it are loaded. The default options keep them cached.
  shim.render_decimated_window(std::nullopt, 1, iota(6), iota(8));
  EXPECT_EQ(ds._chunk_readers().size(), 4u);
}

// The render of a frame whose chunk masks pixel (4, 5): the container's
// mask empties it, an external mask replaces that mask (the decoded value
// shows, only the cells it leaves out are empty), and with Apply Mask off
// nothing is empty.
TEST_F(HaloGrid, AnExternalMaskReplacesTheContainersMask) {
  using interactive::RenderRequest;
  interactive::BridgeSource source(path, "native_cpu", 9, 1);
  const NdArray<float> decoded = shim.render_decimated_window(std::nullopt, 2, iota(6), iota(8), {.apply_mask = false});
  // True means valid here, the reverse of get_mask, where true means masked. The cases hold
  // pointers to these arrays, so the arrays must outlive the loop.
  NdArray<bool> all_valid({6, 8}, true), corner_out({6, 8}, true);
  corner_out(0, 0) = false;
  struct Case {
    const char* what;
    bool apply_mask;
    const NdArray<bool>* external;
    bool masked_pixel_shows;
    bool corner_empty;
  };
  // Stretch and colour bar state is new for each call, so no case inherits it from an earlier one.
  const auto render = [&](const RenderRequest& rq) {
    interactive::StretchState stretch;
    stretch.mode = "None";
    interactive::ColorbarCache colorbars;
    return interactive::render_view(source, rq, stretch, colorbars);
  };
  const interactive::RenderResult unmasked = render({.frame = 2, .apply_mask = false, .W = 8, .H = 6});
  const auto corner_of = [](const interactive::Image& image) {
    return std::vector<std::uint8_t>(image.at(0, 0), image.at(0, 0) + image.channels);
  };
  const std::vector<std::uint8_t> unmasked_corner = corner_of(unmasked.image);
  const std::vector<std::uint8_t> black(unmasked_corner.size(), 0);
  ASSERT_NE(unmasked_corner, black) << "the corner must not read as empty by itself";
  // Both external masks leave (4, 5) valid, so a decoded value there proves that the container's
  // mask was replaced and not combined. The last case passes a mask with a hole that must be
  // ignored once apply_mask is false.
  for (const Case& c : {Case{"container mask", true, nullptr, false, false},
                        Case{"all-valid external mask", true, &all_valid, true, false},
                        Case{"external mask leaving out (0, 0)", true, &corner_out, true, true},
                        Case{"Apply Mask off", false, &corner_out, true, false}}) {
    SCOPED_TRACE(c.what);
    RenderRequest rq{.frame = 2, .apply_mask = c.apply_mask, .has_mask = true, .external_mask = c.external, .W = 8, .H = 6};
    const interactive::RenderResult r = render(rq);
    ASSERT_EQ(r.values.shape(), decoded.shape());
    for (int b = 0; b < 2; ++b) {
      if (c.masked_pixel_shows) {
        EXPECT_EQ(r.values(4, 5, b), decoded(4, 5, b)) << "band " << b;
      } else {
        EXPECT_TRUE(std::isnan(r.values(4, 5, b))) << "band " << b;
      }
      EXPECT_EQ(r.values(0, 0, b), decoded(0, 0, b)) << "an empty cell keeps its value; only its colour goes";
    }
    // A cell the render leaves empty is drawn black; a filled one as the
    // unmasked render draws it.
    EXPECT_EQ(corner_of(r.image), c.corner_empty ? black : unmasked_corner);
  }
}

// A network that answers each query row with (x, y, t) and a copy of x per
// further output, so the coordinates the bridge builds can be read back.
class EchoNetwork : public reader::FieldNetwork {
 public:
  explicit EchoNetwork(std::int64_t n_out) : n_out_(n_out) {}
  // The weights are ignored, so the tiny model's chunk blob loads with this network too.
  void load_weights_from_flat_buffer(const NdArray<float>&) override {}
  NdArray<float> forward(const NdArray<float>& coords) override {
    ++calls;
    NdArray<float> out({coords.shape(0), n_out_});
    // The index is held at the last input column, so extra outputs repeat that column instead of
    // reading past the row. Two bands over x, y, t give x in band 0 and y in band 1.
    const std::int64_t s = coords.shape(1);
    for (std::int64_t i = 0; i < coords.shape(0); ++i)
      for (std::int64_t k = 0; k < n_out_; ++k) out(i, k) = coords(i, std::min<std::int64_t>(k, s - 1));
    return out;
  }
  static inline int calls = 0;

 private:
  std::int64_t n_out_;
};

// A loaded "tcnn_cuda" reader over the echo network.
std::unique_ptr<reader::QORVReader> echo_reader(const core::Json& meta) {
  reader::ReaderOptions options;
  options.network_factory = [](const core::Json& cfg, const std::string&) {
    return std::make_unique<EchoNetwork>(core::to_int(cfg["n_bands"]));
  };
  return test::loaded_reader(meta, 1, 1, "tcnn_cuda", options);
}

TEST(BridgeGridDecode, NativeDecodeEqualsTheReadersOwnWindow) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  for (auto [bh, bw] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{1, 2}}) {
    core::Json meta = testing_support::simple_dataset_meta(3, 5, 4, 2, core::Json::array({core::Json::array({0.0, 100.0}), core::Json::array({-1.0, 1.0})}));
    const auto r = test::loaded_reader(meta, bh, bw);
    // The rows and columns are out of order to check that the cells follow the request.
    const std::vector<std::int64_t> rows{4, 0, 3}, cols{3, 1};
    const NdArray<float> grid = shim._decode_grid_native(*r, rows, cols, meta["t_norms"][1].get<double>(), bh, bw);
    ASSERT_EQ(grid.shape(), (core::Shape{3, 2, 2}));
    // t_idx 1 is the same instant as the t_norms[1] passed above. Mask and residuals are off, so
    // only decoded values are compared.
    const NdArray<float> full = r->reconstruct_window({.t_idx = 1, .height = 5, .width = 4, .apply_mask = false,
                                                       .add_residuals = false});
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < cols.size(); ++j)
        for (int b = 0; b < 2; ++b)
          EXPECT_NEAR(grid(i, j, b), full(rows[i], cols[j], b), 1e-4) << bh << "x" << bw << " " << i << "," << j;
  }
  core::Json odd = testing_support::simple_dataset_meta(3, 5, 4, 2, core::Json::array({core::Json::array({0, 1}), core::Json::array({0, 1}), core::Json::array({0, 1})}));
  const auto r = test::loaded_reader(odd);
  EXPECT_THROW(shim._decode_grid_native(*r, {0}, {0}, 0.0, 1, 1), core::ValueError);
  odd["norm_mode"] = 2;
  // This metadata still has three ranges for two bands, yet the error expected is the one about
  // the mode.
  const auto planar = echo_reader(odd);
  EXPECT_EQ(qorv::test::error_of<core::NotImplementedError>([&] { shim._decode_grid_native(*planar, {0}, {0}, 0.0, 1, 1); }),
            "native viewer render supports norm_mode=3 only");
}

TEST(BridgeGridDecode, NetworkDecodeCoordinates) {
  TempDir tmp;
  const auto path = test::write_grid_container(tmp / "grid.qorv", test::halo_grid());
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  // A range of 0 to 1 leaves the output unscaled, so the bands are the coordinates themselves,
  // taken at pixel centres: (3 + 0.5) / 4 = 0.875 and (2 + 0.5) / 3 = 5 / 6.
  core::Json meta = testing_support::simple_dataset_meta(2, 3, 4, 2, core::Json::array({0.0, 1.0}));
  auto tcnn = [](const core::Json& m) { return echo_reader(m); };
  const auto r = tcnn(meta);
  const NdArray<float> g = shim._decode_grid_tcnn(*r, {0, 2}, {0, 3}, 1.7, 1, 1);
  ASSERT_EQ(g.shape(), (core::Shape{2, 2, 2}));
  EXPECT_FLOAT_EQ(g(0, 1, 0), 0.875f);  // x of column 3 of 4
  EXPECT_FLOAT_EQ(g(1, 0, 1), 5.0f / 6.0f);  // y of row 2 of 3

  // Spatial inputs of the other modes.
  meta["transform"] = core::Json::array({1.0, 0.3, -0.5, 0.2, -1.0, 0.5});  // pixel (0, 0) centred on (0, 0)
  meta["norm_mode"] = 0;
  const auto sphere = tcnn(meta);
  // The pixel centre gives longitude 1.0 * 0.5 - 0.5 = 0 and latitude -1.0 * 0.5 + 0.5 = 0; the
  // terms 0.3 and 0.2 take no part, or both would move off zero. The unit sphere point (1, 0, 0)
  // is then mapped from [-1, 1] to [0, 1], giving (1, 0.5, 0.5).
  const NdArray<float> c0 = spatial_coords(*sphere, {0}, {0});
  EXPECT_EQ(std::vector<float>(c0.begin(), c0.end()), (std::vector<float>{1.0f, 0.5f, 0.5f}));
  meta["norm_mode"] = 2;
  meta["local_planar_params"] = {{"lon_min", -1.0}, {"lon_span", 2.0}, {"lat_min", -4.0}, {"lat_span", 2.0}};
  const auto planar = tcnn(meta);
  // Rows and columns pair up into points here, not a grid. Longitude 0 maps to (0 + 1) / 2 = 0.5;
  // longitude 3 gives 2 and latitude 0 gives (0 + 4) / 2 = 2, both held to 1.
  const NdArray<float> c2 = spatial_coords(*planar, {0, 0}, {0, 3});
  EXPECT_EQ(std::vector<float>(c2.begin(), c2.end()), (std::vector<float>{0.5f, 1.0f, 1.0f, 1.0f}));
  meta.erase("transform");
  // The reader still loads without a transform; the failure comes only when coordinates are asked
  // for.
  const auto bare = tcnn(meta);
  EXPECT_EQ(qorv::test::error_of<core::RuntimeError>([&] { spatial_coords(*bare, {0}, {0}); }),
            "GeoTransform is required for tcnn norm_mode 0, 1, or 2");
}

// A frame whose corrections fail to decode while the view is drawn names
// the container and the chunk, as an export of that frame does.
TEST(DecimatedRender, ADecodeFailureNamesTheContainerAndTheChunk) {
  qorv::test::TempDir dir;
  const auto path = qorv::test::write_damaged_corrections_container(dir / "damaged.qorv");
  dataset::QORVDataset ds(path.string(), "native_cpu");
  MultiChunkReaderShim shim(ds);
  const std::vector<std::int64_t> all{0, 1, 2, 3};
  // Frame 0 must still render, which ties the failure to frame 1 and not to opening the container.
  EXPECT_NO_THROW(shim.render_decimated_window(std::nullopt, 0, all, all));
  // If nothing is thrown, the message stays empty and the prefix check at the end fails, so a
  // missing error is caught as well.
  std::string message;
  try {
    shim.render_decimated_window(std::nullopt, 1, all, all);
  } catch (const core::Error& e) {
    message = e.what();
  }
  EXPECT_EQ(message.rfind(ds.path() + ": " + ds.manifest().chunks.front().file + ": ", 0), 0u) << message;
}

}  // namespace
}  // namespace qorv::viewer
