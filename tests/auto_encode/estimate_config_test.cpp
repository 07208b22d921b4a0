// estimate_config and the dry run of auto_encode on small GeoTIFF folders.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/paths.hpp"
#include "qorv/encoder/auto_encode/auto_encode.hpp"
#include "support/test_helpers.hpp"

using namespace qorv;
using namespace qorv::encoder;
namespace fs = std::filesystem;

// Covers both kinds of input. With no output path given, a folder's model goes inside it under the
// folder's own name (stack/stack.qorv), while a single file's model goes beside it with the
// extension replaced.
TEST(EstimateConfig, FolderAndFileDefaults) {
  test::TempDir dir;
  // The names carry 20240101 to 20240103, matching the first and last dates expected of the
  // configuration below.
  for (int d = 1; d <= 3; ++d) test::write_tiff(dir.str(fmt::format("stack/s_2024010{}.tif", d)), {.type = GDT_Int16});
  test::write_tiff(dir.str("scene.tif"), {});
  // The configuration holds resolved paths, so the expected ones start from a resolved root; a
  // temporary folder reached through a link would otherwise compare unequal.
  const fs::path root = core::resolve_path(dir.path());

  QORVConfig c;
  const std::string out = test::captured_stdout([&] { c = estimate_config(dir / "stack", std::nullopt, {.block_size = 2}); });
  // With start position 0, rfind can match at index 0 alone, which makes this a check that the
  // report begins with the heading.
  EXPECT_EQ(out.rfind("--- Auto-estimated params", 0), 0u);
  EXPECT_NE(out.find("block_size=(2, 2)"), std::string::npos);
  EXPECT_EQ(c.input_folder, (root / "stack").string());
  EXPECT_EQ(c.output_model, (root / "stack" / "stack.qorv").string());
  EXPECT_EQ(c.block_size, (std::pair<std::int64_t, std::int64_t>{2, 2}));
  EXPECT_EQ(c.data_scale, 0.0001);
  EXPECT_EQ(c.global_start_date, "2024-01-01");
  EXPECT_EQ(c.global_end_date, "2024-01-03");

  test::captured_stdout([&] {
    c = estimate_config(dir / "scene.tif", std::nullopt, {.dataset_mode = "standard", .layout = {{"k", 1}}});
  });
  EXPECT_EQ(c.output_model, (root / "scene.qorv").string());
  EXPECT_EQ(c.dataset_mode, "standard");
  EXPECT_EQ(c.layout, core::Json({{"k", 1}}));

  // A path given by the caller is kept as written: it stays relative, unlike the default, which is
  // absolute.
  test::captured_stdout([&] { c = estimate_config(dir / "scene.tif", fs::path("rel/out.qorv")); });
  EXPECT_EQ(c.output_model, "rel/out.qorv");
}

// Settings the caller fixes are what the report shows and the configuration
// carries; the planned sizes stay as planned.
TEST(EstimateConfig, FixedSettingsShowInTheReport) {
  test::TempDir dir;
  for (int d = 1; d <= 2; ++d) test::write_tiff(dir.str(fmt::format("in/s_2024010{}.tif", d)), {.type = GDT_Int16});
  QORVConfig planned, fixed;
  // The baseline run without overrides supplies the planned 30 epochs and the planned xy_hash_size
  // that the second run is compared with.
  const std::string plain = test::captured_stdout([&] { planned = estimate_config(dir / "in"); });
  const std::string out = test::captured_stdout([&] {
    fixed = estimate_config(dir / "in", std::nullopt,
                            {.params_override = {{"epochs", 5}, {"save_residuals", true}, {"residual_threshold", 0.02}}});
  });
  EXPECT_NE(plain.find("(epochs=30, with early stop)"), std::string::npos) << plain;
  EXPECT_NE(out.find("(epochs=5, with early stop)"), std::string::npos) << out;
  EXPECT_NE(out.find("|  residuals: True\n"), std::string::npos) << out;
  EXPECT_EQ(fixed.params["epochs"], 5);
  // Passed in the same params_override as epochs, these two end up in fields of their own rather
  // than being read from params.
  EXPECT_TRUE(fixed.save_residuals);
  EXPECT_EQ(fixed.residual_threshold, 0.02);
  EXPECT_EQ(fixed.params["xy_hash_size"], planned.params["xy_hash_size"]);
}

TEST(AutoEncode, DryRunWritesNothingAndErrorsComeFirst) {
  test::TempDir dir;
  test::write_tiff(dir.str("in/a_20240101.tif"), {});
  test::write_tiff(dir.str("in/a_20240102.tif"), {});
  // Starts out filled, so that an empty value afterwards proves auto_encode returned nothing, not
  // that the assignment was skipped.
  std::optional<std::string> result = "x";
  const std::string out = test::captured_stdout([&] { result = auto_encode(dir / "in", std::nullopt, {.dry_run = true}); });
  EXPECT_FALSE(result);
  // The tail is 26 characters: two newlines, 23 of message and a closing newline. Shorter output
  // would wrap the unsigned offset and make substr throw.
  EXPECT_EQ(out.substr(out.size() - 26), "\n\n(dry-run: not training)\n");
  // Still the two input files: neither a model nor a configuration was left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "in"), fs::directory_iterator()), 2);

  fs::create_directories(dir / "empty");
  // The throw is checked inside the capture, so text printed before the error would still be
  // collected and fail the comparison with an empty string.
  const std::string none = test::captured_stdout([&] {
    EXPECT_THROW(auto_encode(dir / "empty", std::nullopt, {.dry_run = true}), core::FileNotFoundError);
  });
  EXPECT_EQ(none, "");
}

// Compound modes go through the data-source layer (case ignored), whose
// errors come before any report.
TEST(EstimateConfig, CompoundModesUseTheDataSources) {
  test::TempDir dir;
  fs::create_directories(dir / "years");
  // The folder exists but is empty, so the missing layout has to be reported ahead of the missing
  // files. The message repeats the mode as spelt by the caller, capital included.
  for (const char* mode : {"dual_var_multiband", "Sylvane"}) {
    const std::string out = test::captured_stdout([&] {
      EXPECT_EQ(test::error_of<core::ValueError>([&] { estimate_config(dir / "years", std::nullopt, {.dataset_mode = mode}); }),
                fmt::format("dataset_mode='{}' requires a 'layout' dict", mode));
    });
    EXPECT_EQ(out, "");
  }
  // An array folder is read through its source too, which finds no metadata.
  EXPECT_THROW(estimate_config(dir / "years", std::nullopt, {.dataset_mode = "npy"}), core::FileNotFoundError);
}
