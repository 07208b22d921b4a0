// A container whose records contradict one another in ways the file shows
// (band scales against the value mode and the block, a block of fractional
// pixels, a deformation branch no chunk stores, a data scale the rule of
// every scale refuses) is refused when its chunk is loaded, by both readers, in
// one line naming the chunk and the field; what a writer may store still
// loads, band scales unlike the dataset's scale factors among it.
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/reader.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "support/chunk_fixtures.hpp"
#include "support/test_helpers.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;
namespace ts = qorv::testing_support;
using core::Json;

constexpr const char* kChunk = "chunks/t0000_y0000_x0000.qorvc";

// One small int16 container with native corrections: 4 Landsat frames of
// 12 x 12 pixels, 3 bands of reflectance x 10000, stored in steps of one
// data number (0.0001), which the dataset document gives as each band's
// scale factor.
class ContradictingRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    EncodeTiledOptions o;
    o.bake_preview = false;
    o.params_override = core::loads(R"({"decoder_hidden": 16, "n_hidden_layers": 1, "epochs": 1,
      "train_mode": "native_cpu", "batch_size": 256, "early_stop": false})");
    o.save_residuals = true;
    o.residual_threshold = 0.005;
    core::ProgressBar::set_global_enabled(false);
    test::captured_stdout([&] { encode_tiled(fs::path(QORV_TEST_DATA) / "landsat_crop", source(), o); });
    core::ProgressBar::set_global_enabled(true);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path source() { return dir_->path() / "landsat.qorv"; }

  struct Edit {
    std::function<void(Json&)> chunk = [](Json&) {};
    std::function<void(format::Meta&)> meta = {};
  };

  // What loading the edited copy says on the single-chunk reader and on a
  // dataset read; both must say the same.
  static std::string load_error(const Edit& edit) {
    const fs::path path = dir_->path() / "edited.qorv";
    ts::copy_container_json_edited(source(), path, edit.chunk, edit.meta);
    std::string single, through_dataset;
    test::captured_stdout([&] {
      single = test::error_of<core::ValueError>([&] { reader::QORVReader("native_cpu").load(path); });
      through_dataset = test::error_of<core::ValueError>([&] {
        dataset::QORVDataset ds(path.string(), "native_cpu");
        ds.read(std::int64_t{0}, {});
      });
    });
    EXPECT_EQ(single, through_dataset);
    return single;
  }

  static test::TempDir* dir_;
};
test::TempDir* ContradictingRecords::dir_ = nullptr;

Json& residual_info(Json& chunk) { return chunk["residual_info"]; }

TEST_F(ContradictingRecords, AreRefusedAtLoadNamingTheChunkAndTheField) {
  // The fixture holds what the cases contradict.
  format::ChunkSections stored;
  {
    const format::Container c = format::Container::open(source());
    stored = format::read_chunk_bytes(c.read_chunk(kChunk));
    ASSERT_EQ(c.meta.bands.size(), 3u);
    EXPECT_EQ(c.meta.bands[2].scale_factor, 0.0001);
  }
  ASSERT_EQ(stored.chunk_meta_json["residual_info"]["value_mode"], "native");
  ASSERT_EQ(stored.chunk_meta_json["residual_info"]["band_scales"], Json::parse("[0.0001, 0.0001, 0.0001]"));

  const std::string meta = std::string(kChunk) + ": chunk metadata ";
  const auto not_finite = [](int band, const char* value) {
    return fmt::format("{}: meta.json bands[{}].scale_factor {} is not a finite number above 0, but it is the physical "
                       "value of one stored data number",
                       kChunk, band, value);
  };
  const std::string frame_scaled = ", which scales each frame's corrections by the frame's own scale; only value_mode "
                                   "'native' carries band scales";
  struct Case {
    const char* what;
    Edit edit;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a band's scale 1e37", {[](Json& c) { residual_info(c)["band_scales"][0] = 1e37; }},
       meta + "residual_info.band_scales[0] 1e+37 multiplies the largest stored value 32768.0 beyond single "
              "precision"},
      {"a band's scale Infinity",
       {[](Json& c) { residual_info(c)["band_scales"][0] = std::numeric_limits<double>::infinity(); }},
       meta + "residual_info.band_scales[0] is not a finite positive number: Infinity"},
      {"a band's scale 0", {[](Json& c) { residual_info(c)["band_scales"][1] = 0.0; }},
       meta + "residual_info.band_scales[1] is not a finite positive number: 0.0"},
      {"two scales for three bands", {[](Json& c) { residual_info(c)["band_scales"].erase(2); }},
       meta + "residual_info.band_scales has 2 scales for 3 bands"},
      {"a band's scale true", {[](Json& c) { residual_info(c)["band_scales"][1] = true; }},
       meta + "residual_info.band_scales[1] is not a number: true"},
      {"a band's scale \"1\"", {[](Json& c) { residual_info(c)["band_scales"][1] = "1"; }},
       meta + "residual_info.band_scales[1] is not a number: \"1\""},
      {"a megabyte where a block side belongs",
       {[](Json& c) { c["model_config"]["block_size"] = Json::array({1, std::string(1 << 20, 'x')}); }},
       meta + "model_config.block_size [1, \"" + std::string(55, 'x') + "... (1048583 bytes) is not two whole "
              "numbers of pixels (block rows, block columns)"},
      {"a megabyte value mode", {[](Json& c) { residual_info(c)["value_mode"] = std::string(1 << 20, 'x'); }},
       meta + "residual_info.value_mode '" + std::string(80, 'x') + "'... (1048576 bytes) is not a value mode this "
              "reader decodes (perframe_int16, native)"},
      {"per-frame mode beside band scales",
       {[](Json& c) { residual_info(c)["value_mode"] = "perframe_int16"; }},
       meta + "residual_info.band_scales is [0.0001, 0.0001, 0.0001], but value_mode is 'perframe_int16'" +
           frame_scaled},
      {"no value mode beside band scales", {[](Json& c) { residual_info(c).erase("value_mode"); }},
       meta + "residual_info.band_scales is [0.0001, 0.0001, 0.0001], but value_mode is missing (so "
              "'perframe_int16')" +
           frame_scaled},
      {"a block of two pixels", {[](Json& c) { c["model_config"]["block_size"] = Json::array({2, 1}); }},
       meta + "residual_info.value_mode 'native' holds corrections of one-pixel blocks, but model_config.block_size "
              "is [2, 1]"},
      {"a block side of 2.5", {[](Json& c) { c["model_config"]["block_size"] = Json::array({1, 2.5}); }},
       meta + "model_config.block_size [1, 2.5] is not two whole numbers of pixels (block rows, block columns)"},
      {"a deformation branch", {[](Json& c) { c["model_config"]["enable_deformation"] = true; }},
       meta + "model_config.enable_deformation is true, but a chunk stores no deformation weights (only the spatial "
              "and temporal grids and the decoder), so the field trained with them cannot be rebuilt from it"},
      {"the dataset's scale factor Infinity",
       {[](Json&) {}, [](format::Meta& m) { m.bands[1].scale_factor = std::numeric_limits<double>::infinity(); }},
       not_finite(1, "Infinity")},
      {"the dataset's scale factor 0",
       {[](Json&) {}, [](format::Meta& m) { m.bands[2].scale_factor = 0.0; }}, not_finite(2, "0.0")},
      {"the dataset's scale factor -0.0001",
       {[](Json&) {}, [](format::Meta& m) { m.bands[0].scale_factor = -0.0001; }}, not_finite(0, "-0.0001")},
      {"the dataset's scale factor 1e-50",
       {[](Json&) {}, [](format::Meta& m) { m.bands[1].scale_factor = 1e-50; }},
       fmt::format("{}: meta.json bands[1].scale_factor 1e-50 is below the smallest single-precision number "
                   "(1.4e-45), which values are scaled in: every value would be 0, but it is the physical value of "
                   "one stored data number",
                   kChunk)},
      {"the dataset's scale factor NaN",
       {[](Json&) {}, [](format::Meta& m) { m.bands[0].scale_factor = std::numeric_limits<double>::quiet_NaN(); }},
       not_finite(0, "NaN")},
      // A data scale of 1.0 over values below one data number: an export to
      // the source's type would write the whole band as 0.
      {"a data scale of 1.0 over reflectances",
       {[](Json&) {}, [](format::Meta& m) { for (auto& b : m.bands) b.scale_factor = 1.0; }},
       fmt::format("{}: chunk metadata train_data_range[2] [0.008799999952316284, 0.2822999954223633] comes back as "
                   "the one stored number 0 through meta.json bands[2].scale_factor 1.0 and add_offset 0.0, which "
                   "reads 0.0: an export to the type of the source would write every value as it, so that scale and "
                   "offset do not describe these values",
                   kChunk)},
  };
  for (const auto& [what, edit, message] : cases) EXPECT_EQ(load_error(edit), message) << what;

  // A band scale is the step the writer chose for the corrections: finer or
  // coarser than the data number the dataset records, or unrelated to it,
  // decodes the corrections as stored. Whole sides written as reals load
  // too.
  const std::vector<std::pair<const char*, Edit>> allowed{
      {"as written", {}},
      {"steps of half a data number", {[](Json& c) { residual_info(c)["band_scales"][0] = 0.00005; }}},
      {"a band's scale 1.0", {[](Json& c) { residual_info(c)["band_scales"][2] = 1.0; }}},
      {"the dataset's scale factor x10", {[](Json&) {}, [](format::Meta& m) { m.bands[1].scale_factor = 0.001; }}},
      {"a scale a tenth of the data number", {[](Json& c) { residual_info(c)["band_scales"][1] = 0.00001; }}},
      {"one scale for every band", {[](Json& c) { residual_info(c)["band_scales"] = Json::array({0.0001}); }}},
      {"whole sides as reals", {[](Json& c) { c["model_config"]["block_size"] = Json::array({1.0, 1}); }}},
  };
  for (const auto& [what, edit] : allowed) EXPECT_EQ(load_error(edit), "<no error>") << what;
}

}  // namespace
}  // namespace qorv::tiled
