// One extreme value in a real series: the band it widens is named with the
// options that help, and a rectified save whose corrections cannot hold the
// threshold says so with the figures and records the true errors.
#include <cmath>
#include <filesystem>
#include <string>

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "support/raster_edits.hpp"
#include "qorv/core/datetime.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/band_normalization.hpp"
#include "qorv/format/container.hpp"

namespace qorv::encoder {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(FarValues, OneHugeValueIsNamedAndTheUnheldBoundSaid) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "tas";
  fs::create_directories(folder);
  for (const auto& e : fs::directory_iterator(std::string(QORV_TEST_DATA) + "/bcsd_tas")) {
    fs::copy_file(e.path(), folder / e.path().filename());
  }
  test::set_first_valid(folder / "bcsd_tas_D19990630_.tif", 1e30);

  core::ProgressBar::set_global_enabled(false);
  QORVCompressor c({.train_dtype = "float32",
                    .global_start_date = core::from_isoformat("1999-01-01"),
                    .global_end_date = core::from_isoformat("2000-01-01"),
                    .train_mode = "native_cpu"});
  const std::string prepared = test::captured_stdout([&] {
    c.load_dataset_folder(folder.string(), {.scale_factor = 1.0});
    c.prepare_training_data_optimized();
  });
  EXPECT_THAT(prepared, HasSubstr("Warning: band 0's range [-0.42"));
  EXPECT_THAT(prepared, HasSubstr(", 1e+30] is set by a few values far from the rest (99.8% of them lie in ["));
  EXPECT_THAT(prepared, HasSubstr("Set valid_range or p99_removal to leave them out.\n"));

  const fs::path path = dir.path() / "tas.qorv";
  const std::string saved = test::captured_stdout([&] {
    c.build_qorv_model(test::tiny_model_options());
    c.fit({.epochs = 1, .batch_size = 4096, .early_stop = false});
    c.save_qorv(path.string(), {.save_residuals = true, .residual_threshold = 0.5});
  });
  core::ProgressBar::set_global_enabled(true);
  EXPECT_THAT(saved, HasSubstr("Warning: the stored corrections cannot hold the residual threshold: band "));
  EXPECT_THAT(saved, HasSubstr(" values off by up to "));
  EXPECT_THAT(saved, HasSubstr(" (threshold 0.5), from corrections of up to "));
  EXPECT_THAT(saved, HasSubstr("; the asked residual threshold 0.5 is raised to "));
  // The record says what the corrections leave, not the bound.
  format::Container rect(dir.path() / "tas-rectified.qorv");
  const auto sections = format::read_chunk_bytes(rect.read_chunk(rect.manifest.chunks.at(0).file));
  const double recorded = sections.chunk_meta.to_dict()["quality_metrics"]["bands"][0]["max"].get<double>();
  EXPECT_GT(recorded, 1e3);
}

TEST(FarValues, BulkRangesAndWarnings) {
  // 1000 values in [0, 1) and one 1e6: only the full range reaches it.
  core::NdArray<float> v({1001, 2});
  for (std::int64_t i = 0; i < 1000; ++i) {
    v(i, 0) = static_cast<float>(i) / 1000.0f;
    v(i, 1) = 0.0f;  // a band that is one value: never judged
  }
  v(1000, 0) = 1e6f;
  v(1000, 1) = 5.0f;
  const ValueArray values(v);
  const core::NdArray<bool> valid({1001}, true);
  const auto bulk = band_bulk_ranges(values, valid);
  ASSERT_TRUE(bulk[0] && bulk[1]);
  EXPECT_LT(bulk[0]->second, 1.0);
  const auto lines = far_value_warnings({{0.0, 1e6}, {0.0, 5.0}}, bulk);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Warning: band 0's range [0, 1e+06] is set by a few values"));
  EXPECT_TRUE(far_value_warnings({{0.0, 900.0}, {0.0, 5.0}}, bulk).empty());
}

}  // namespace
}  // namespace qorv::encoder
