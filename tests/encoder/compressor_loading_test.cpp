// Loading cubes into a compressor: raster folders (tiny written ones and a
// real series) and Zarr variables in memory or streamed, through
// preparation and model build.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "encoder/fit_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"

namespace qorv::encoder {
namespace {

using test::captured_stdout;

// Construction runs inside captured_stdout so that its output does not mix with the text a test
// compares later. With no dates given, the compressor starts without a time window.
std::unique_ptr<QORVCompressor> fresh(const char* dtype = "float32", std::optional<core::DateTime> start = {},
                                      std::optional<core::DateTime> end = {}) {
  std::unique_ptr<QORVCompressor> c;
  captured_stdout([&] {
    c = std::make_unique<QORVCompressor>(CompressorOptions{
        .train_dtype = dtype, .global_start_date = start, .global_end_date = end, .train_mode = "native_cpu"});
  });
  return c;
}

TEST(CompressorLoading, StandardFolderModes) {
  test::TempDir dir;
  test::write_tiff(dir.str("a_D20240105_.tif"), {.values = {1, 2, 3, 4, 5, 6}});
  // The earlier date is written second, so the order of frames in the cube has to come from the
  // dates in the names and not from the order of writing.
  test::write_tiff(dir.str("a_D20240103_.tif"), {.values = {0, 0, 3, 4, 5, 60}, .nodata = 0.0});
  // Mode names match exactly: a capital letter or a trailing space is enough to miss the special
  // loader, and such names load like "standard" without a ">>>" line.
  for (const char* mode : {"standard", "Sylvane", "sylvane ", "anything"}) {
    auto c = fresh();
    std::pair<ValueArray, core::NdArray<bool>> loaded;
    const std::string out = captured_stdout([&] { loaded = c->load_dataset_folder(dir.str(), {.mode = mode}); });
    EXPECT_EQ(out.find(">>>"), std::string::npos) << mode;
    // The axes are time, row, column and band: two dates of 2 x 3 pixels with one band.
    ASSERT_EQ(c->volume.shape(), (core::Shape{2, 2, 3, 1}));
    EXPECT_EQ(loaded.first.f32().data(), c->volume.f32().data());  // the very cube, no copy
    // The returned mask shares its storage with the compressor's own, so a write through either
    // one is seen by both.
    EXPECT_EQ(loaded.second.data(), c->nodata_mask_vol.data());
    EXPECT_TRUE(c->nodata_mask_vol[0]);    // the earlier date comes first; 0 is no data there
    // Index 11 is frame 1, row 1, column 2: the later file's last value, 6, times 0.1.
    EXPECT_FLOAT_EQ(c->volume.f32()[11], 0.6f);  // scale 0.1 by default
    EXPECT_EQ(core::dumps(c->meta_info.at("scale_factor")), "0.1");
    EXPECT_EQ(c->trans_matrix, c->meta_info.at("trans_matrix"));
    EXPECT_EQ(c->meta_info.n_bands(), 1);
  }

  auto c = fresh();
  const std::string out = captured_stdout([&] {
    try {
      // The missing tile is refused before the mode's banner is printed, which is why the captured
      // text must be empty, and before any cube is set.
      c->load_dataset_folder(dir.str(), {.mode = "sylvane_lai_fpar"});
      ADD_FAILURE();
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(), "Mode 'sylvane_lai_fpar' requires 'tile_name' to be specified.");
    }
  });
  EXPECT_EQ(out, "");
  EXPECT_FALSE(c->volume);

  // A second load replaces the cube and keeps keys the new loader lacks.
  c->meta_info.set("source_variable", "x");
  captured_stdout([&] { c->load_dataset_folder(dir.str(), {.scale_factor = 2.0}); });
  EXPECT_EQ(c->meta_info.at("source_variable"), "x");
  // The same cell as before, now 6 * 2.0, which shows that the new scale was applied to freshly
  // read data.
  EXPECT_FLOAT_EQ(c->volume.f32()[11], 12.0f);

  // Pair mode prints its line with the tile in plain text before the loader runs.
  const std::string pair_out = captured_stdout([&] {
    EXPECT_ANY_THROW(c->load_dataset_folder(dir.str(), {.mode = "sylvane_lai_fpar", .tile_name = 7}));
  });
  // rfind with position 0 can match only at the start, so this is a prefix test: text printed
  // after the banner does not matter.
  EXPECT_EQ(pair_out.rfind(">>> Using Sylvane Pair Loader (LAI + FPAR) for Tile 7 <<<\n", 0), 0u);
  const std::string year_out = captured_stdout([&] {
    // Unlike the missing tile above, this refusal comes after the banner, so the line is present
    // even though the load fails.
    EXPECT_THROW(c->load_dataset_folder(dir.str(), {.mode = "sylvane"}), core::ValueError);
  });
  EXPECT_EQ(year_out.rfind(">>> Using Sylvane Loader Mode <<<\n", 0), 0u);
  EXPECT_FLOAT_EQ(c->volume.f32()[11], 12.0f);  // failed loads change nothing
}

// The folder's frames are chosen by the window's end as every window
// applies it: a date alone takes in its day, and the compressor then holds
// (and stores) that end; any other end is the instant given.
TEST(CompressorLoading, AFolderWindowEndingOnADateAloneTakesInThatDay) {
  test::TempDir dir;
  // Two frames lie at 10:10 on the 3rd and the 5th, and one exactly at midnight opening the 6th,
  // the instant that a window covering the whole of the 5th must still leave out.
  for (const char* name : {"a_D20240103T101000_.tif", "a_D20240105T101000_.tif", "a_D20240106T000000_.tif"}) {
    test::write_tiff(dir.str(name), {.values = {1, 2, 3, 4, 5, 6}});
  }
  const struct {
    const char* end;
    // The end is inclusive: 10:10:00 on the 5th keeps the frame of that very second (2 frames),
    // while 10:09:59 drops it (1 frame).
    std::int64_t frames;
    // An end at midnight counts as a date alone even when written with a time and an offset. It
    // moves to 23:59:59 of that day and the offset is kept.
    const char* held;  // the compressor's end once loaded
  } cases[] = {
      {"2024-01-05", 2, "2024-01-05T23:59:59"},
      {"2024-01-05T00:00:00+01:00", 2, "2024-01-05T23:59:59+01:00"},
      {"2024-01-05T10:10:00", 2, "2024-01-05T10:10:00"},
      {"2024-01-05T10:09:59", 1, "2024-01-05T10:09:59"},
      {"2024-01-04", 1, "2024-01-04T23:59:59"},
      {"2024-01-06", 3, "2024-01-06T23:59:59"},
  };
  for (const auto& c : cases) {
    // The start lies before the first frame, so the end alone decides how many are taken.
    auto comp = fresh("float32", core::from_isoformat("2024-01-01"), core::from_isoformat(c.end));
    const std::string out = captured_stdout([&] { comp->load_dataset_folder(dir.str(), {.mode = "standard"}); });
    EXPECT_EQ(comp->volume.shape(0), c.frames) << c.end;
    EXPECT_EQ(comp->global_end_date->isoformat(), c.held) << c.end;
    // Every frame taken lies inside the window its times are normalised on.
    EXPECT_EQ(out.find("out of global bounds"), std::string::npos) << c.end << "\n" << out;
  }
}

TEST(CompressorLoading, RealSeriesPreparesAndBuilds) {
  auto c = fresh("float32", core::from_isoformat("1999-01-01"), core::from_isoformat("2000-01-01"));
  captured_stdout([&] { c->load_dataset_folder(std::string(QORV_TEST_DATA) + "/bcsd_tas", {.scale_factor = 1.0}); });
  ASSERT_EQ(c->volume.shape(), (core::Shape{12, 33, 81, 1}));
  std::int64_t missing = 0;
  // True marks a missing cell here, so adding up the flags counts the missing ones.
  for (bool m : c->nodata_mask_vol) missing += m;
  EXPECT_GT(missing, 0);  // ocean cells carry the 1e20 fill
  // Odd sizes round up to whole blocks: 33 rows give 17 and 81 columns give 41. Each block of 2 x
  // 2 pixels with one band becomes 4 outputs.
  const std::string out = captured_stdout([&] { c->prepare_training_data_optimized({.block_size = {2, 2}}); });
  EXPECT_NE(out.find(" -> Native block reshape: 33x81 -> 17x41, output=4\n"), std::string::npos);
  const auto range = c->meta_info.data_range().at(0);
  EXPECT_GT(range.first, -40.0);  // air temperature in degrees C, fill values left out
  // A single fill value of 1e20 taken for data would push the upper end far past this bound.
  EXPECT_LT(range.second, 45.0);
  // One row per block and time step, 12 * 17 * 41 = 8364, with the block's pixels side by side in
  // the columns.
  EXPECT_EQ(c->cpu_values.shape(), (core::Shape{12 * 17 * 41, 4}));
  EXPECT_EQ(c->time_lut.size(), 12);
  EXPECT_LT(c->time_lut[0], c->time_lut[11]);
  ModelOptions model = test::tiny_model_options();
  // The model must use the block size of the preparation, or its output width would not match the
  // 4 columns of cpu_values.
  model.block_size = {2, 2};
  captured_stdout([&] { c->build_qorv_model(model); });
  EXPECT_EQ(c->model->output_dim(), 4);
}

test::ZarrSpec store_spec() {
  test::ZarrSpec s;
  // Read as 3 times of 2 x 3 pixels. Index 8 holds the fill value -9, index 11 holds 110 to exceed
  // a range of 0 to 100, and the last frame is a constant 5.
  s.vars = {test::ZarrVar{.name = "tas", .values = {0, 10, 20, 30, 40, 50, 60, 70, -9, 90, 100, 110, 5, 5, 5, 5, 5, 5},
                          .fill = -9.0}};
  return s;
}

TEST(CompressorLoading, ZarrInMemoryKeepsPhysicalUnits) {
  test::TempDir dir;
  const std::string path = dir.str("cube.zarr");
  test::write_zarr(path, store_spec());

  auto c = fresh();
  std::string out = captured_stdout([&] {
    try {
      c->load_dataset_zarr(path);
      ADD_FAILURE();
    } catch (const core::ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
                   "endpoints).");
    }
  });
  // The banner comes before the range check, so it is printed for the refused call too, with None
  // for the variable that was not named.
  EXPECT_EQ(out, ">>> Using Zarr In-Memory Loader (variable=None) <<<\n");

  std::pair<ValueArray, core::NdArray<bool>> loaded;
  out = captured_stdout([&] { loaded = c->load_dataset_zarr(path, {.variable = "tas", .valid_range = ValueRange{0, 100}}); });
  EXPECT_EQ(out,
            ">>> Using Zarr In-Memory Loader (variable='tas') <<<\n"
            "  Loading full volume into RAM: (3, 2, 3, 1) float32 ~0.0 GB, normalised to [0, 1] by valid_range\n"
            "No global time window given: using the data's dates, 2024-01-01T00:00:00 to 2024-01-03T00:00:00.\n");
  const auto& v = c->volume.f32();
  EXPECT_EQ(v[0], 0.0f);
  // The small term added to the denominator keeps the top of the range just under or at 1 and the
  // division defined when a range has no width.
  EXPECT_FLOAT_EQ(v[11], 100.0f / (100.0f + 1e-6f));  // 110 clipped to the high bound
  EXPECT_EQ(v[8], 0.0f);                              // missing: 0 and masked
  EXPECT_TRUE(c->nodata_mask_vol[8]);
  // The cube already holds values from 0 to 1, but the record keeps the physical endpoints, which
  // decoding needs.
  EXPECT_EQ(core::dumps(c->meta_info.at("data_range")), "[[0.0, 100.0]]");
  EXPECT_FALSE(core::truthy(c->meta_info.at("use_log")));
  EXPECT_EQ(core::dumps(c->meta_info.at("scale_factor")), "1.0");

  // Preparation reports the ranges in physical units, so that decoding
  // (v * (high - low) + low) gives physical values back.
  out = captured_stdout([&] { c->prepare_training_data_optimized(); });
  EXPECT_NE(out.find("    Band 0: Range [0.0000, 100.0000]\n"), std::string::npos) << out;
  const auto range = c->meta_info.data_range().at(0);
  // With 1 x 1 blocks and one band, p is also the cell's index in the source: 3 holds 30 and 12
  // holds 5. The tolerance absorbs the small term in the denominator.
  const auto decode = [&](std::int64_t p) {
    return c->cpu_values.f32()[p] * (range.second - range.first) + range.first;
  };
  EXPECT_NEAR(decode(3), 30.0, 1e-3);
  EXPECT_NEAR(decode(12), 5.0, 1e-3);
  // cpu_mask has the opposite sense of nodata_mask_vol: true means valid here, so the missing cell
  // 8 reads false.
  EXPECT_FALSE(c->cpu_mask[8]);

  // With use_log the ranges are log1p of physical values.
  auto lg = fresh();
  captured_stdout([&] {
    // No variable is named; the store holds just "tas", and that one is loaded.
    lg->load_dataset_zarr(path, {.valid_range = ValueRange{0, 100}});
    lg->prepare_training_data_optimized({.use_log = true});
  });
  // log1p(100) is about 4.615. Taking the logarithm of the normalised values instead would give at
  // most log1p(1), about 0.693.
  EXPECT_NEAR(lg->meta_info.data_range().at(0).second, std::log1p(100.0), 1e-4);
  EXPECT_NEAR(lg->meta_info.data_range().at(0).first, 0.0, 1e-5);
}

TEST(CompressorLoading, ZarrStreamingMatchesInMemoryAndPrepares) {
  test::TempDir dir;
  const std::string path = dir.str("cube.zarr");
  test::write_zarr(path, store_spec());

  auto mem = fresh();
  captured_stdout([&] { mem->load_dataset_zarr(path, {.valid_range = ValueRange{0, 100}}); });
  auto c = fresh();
  c->volume = mem->volume;  // an earlier cube is dropped by the streaming attach
  std::string out = captured_stdout([&] { c->load_dataset_zarr_streaming(path, {.valid_range = ValueRange{0, 100}}); });
  EXPECT_EQ(out,
            ">>> Using Zarr Streaming Mode (variable=None) <<<\n"
            "  Streaming source: 3 timesteps, 2 x 3 grid, 1 channel(s)\n"
            "No global time window given: using the data's dates, 2024-01-01T00:00:00 to 2024-01-03T00:00:00.\n");
  // The compressor holds either a cube or a streaming source after this call, so the earlier
  // volume and its mask must both be gone.
  EXPECT_FALSE(c->volume);
  EXPECT_FALSE(c->nodata_mask_vol);
  ASSERT_TRUE(c->streaming_source);
  const std::vector<std::int64_t> all = {0, 1, 2};
  const ValueArray frames = c->streaming_source->read_timesteps(std::span<const std::int64_t>(all));
  for (std::int64_t i = 0; i < 18; ++i) {
    const float s = frames.f32()[i];
    // The stream marks a missing cell as NaN while the in-memory cube stores 0 there, so NaN is
    // mapped to 0 before the exact comparison.
    EXPECT_EQ(std::isnan(s) ? 0.0f : s, mem->volume.f32()[i]) << i;
  }

  out = captured_stdout([&] { c->prepare_training_data_optimized({.use_log = true, .block_size = {2, 2}}); });
  EXPECT_EQ(out, " -> Native streaming spatial cache: Shape (2, 2)\nReady for Native Streaming Training.\n");
  // Streaming preparation builds the coordinates and the time table but no value or mask arrays,
  // as frames are read from the source.
  EXPECT_FALSE(c->cpu_values);
  EXPECT_FALSE(c->cpu_mask);
  // The range comes from the given endpoints, not from a scan of the data. The logarithm is taken
  // in float and then widened, and a double log1p would fail this exact comparison.
  EXPECT_EQ(*c->channel_ranges, (std::vector<ValueRange>{{0.0, static_cast<double>(std::log1p(100.0f))}}));
  // Height and width now count blocks: a 2 x 3 grid is padded to 2 x 4 and gives 1 x 2 blocks. The
  // pixel sizes remain in original_shape.
  EXPECT_EQ(c->meta_info.height(), 1);
  EXPECT_EQ(c->meta_info.width(), 2);
  EXPECT_EQ(core::dumps(c->meta_info.at("padded_shape")), "[3, 2, 4, 1]");
  EXPECT_EQ(core::dumps(c->meta_info.at("original_shape")), "[3, 2, 3, 1]");
  EXPECT_EQ(c->time_lut.size(), 3);

  auto no_range = fresh();
  // Loading a stream without a range is accepted; the range is first demanded by the preparation.
  captured_stdout([&] { no_range->load_dataset_zarr_streaming(path); });
  try {
    no_range->prepare_training_data_optimized();
    FAIL();
  } catch (const core::ValueError& e) {
    EXPECT_STREQ(e.what(), "native streaming requires input_valid_range");
  }
  // The refusal comes before the layout is recorded, so no block_size is left behind.
  EXPECT_FALSE(no_range->meta_info.contains("block_size"));
}

}  // namespace
}  // namespace qorv::encoder
