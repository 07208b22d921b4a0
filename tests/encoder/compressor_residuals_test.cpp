// The compressor's residual and metrics entries on a streamed cube: the
// streaming passes read the source through the training transform and agree
// with the same cube held in memory. A cube's time labels reach the saved
// container as they were read.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "encoder/fit_fixtures.hpp"
#include "encoder/raster_fixtures.hpp"
#include "qorv/dataset/dataset.hpp"
#include "qorv/encoder/compressor/compressor.hpp"
#include "qorv/encoder/loaders/cube_streams.hpp"
#include "qorv/encoder/training/engine_trainer.hpp"
#include "qorv/encoder/quality/outlier_track.hpp"

namespace qorv::encoder {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<QORVCompressor> loaded(const std::string& path, bool streaming) {
  std::unique_ptr<QORVCompressor> c;
  test::captured_stdout([&] {
    c = std::make_unique<QORVCompressor>(CompressorOptions{.train_mode = "native_cpu"});
    if (streaming) {
      c->load_dataset_zarr_streaming(path, {.valid_range = ValueRange{0, 100}});
    } else {
      c->load_dataset_zarr(path, {.valid_range = ValueRange{0, 100}});
    }
    c->prepare_training_data_optimized();
    c->build_qorv_model(test::tiny_model_options());
    c->model->initialize_weights(7);
  });
  return c;
}

TEST(CompressorResiduals, StreamedCubeMatchesTheCubeInMemory) {
  test::TempDir dir;
  const std::string path = dir.str("cube.zarr");
  test::ZarrSpec spec;
  spec.vars = {test::ZarrVar{.name = "tas", .values = {0, 10, 20, 30, 40, 50, 60, 70, -9, 90, 100, 60, 5, 5, 5, 5, 5, 5},
                             .fill = -9.0}};
  test::write_zarr(path, spec);
  auto mem = loaded(path, false);
  auto str = loaded(path, true);
  ASSERT_TRUE(str->streaming_source);

  core::ProgressBar::set_global_enabled(false);
  OutlierTrack a, b;
  const std::string out = test::captured_stdout([&] {
    a = mem->compute_residuals({.threshold = 2.0});
    b = str->compute_residuals({.threshold = 2.0, .quantize = "int16"});
  });
  core::ProgressBar::set_global_enabled(true);
  EXPECT_NE(out.find(" -> Streaming outlier track: "), std::string::npos);
  EXPECT_NE(out.find("ignoring quantize= int16"), std::string::npos);
  // The missing value (index 8) is no outlier on either path.
  EXPECT_FALSE(a.indices.empty());
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_EQ(std::count(a.indices.begin(), a.indices.end(), 8), 0);
  ASSERT_EQ(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < a.values.size(); ++k) EXPECT_NEAR(a.values[k], b.values[k], 1e-3);
  EXPECT_EQ((*mem->quality_metrics_base)["n_valid"], 17);
  EXPECT_EQ((*str->quality_metrics_base)["n_valid"], 17);

  const auto qm = str->compute_quality_metrics({.n_frames = 2});
  ASSERT_TRUE(qm);
  EXPECT_EQ((*qm)["source"], "streaming-sampled(2 frames)");
  EXPECT_EQ((*mem->compute_quality_metrics())["source"], "sampled(3 frames, up to 1048576 spatial queries/frame)");
}

// Time labels with fractions of a second are stored as they were read: the
// container opens, every chunk reads, and its frames keep their labels.
TEST(CompressorResiduals, FramesLabelledWithFractionsOfASecondKeepThem) {
  test::TempDir dir;
  const std::string path = dir.str("cube.zarr");
  test::ZarrSpec spec;
  spec.time_units = "seconds since 2024-03-05 10:30:00";
  spec.times = {0.25, 3600.5, 7200.999999};
  spec.vars = {test::ZarrVar{.name = "tas", .values = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 60, 5, 5, 5, 5, 5, 5}}};
  test::write_zarr(path, spec);
  auto c = loaded(path, false);
  const fs::path out = dir / "cube.qorv";
  test::captured_stdout([&] {
    c->fit({.epochs = 1, .batch_size = 64, .early_stop = false});
    c->save_qorv(out.string(), {});
  });
  std::vector<std::string> dates;
  test::captured_stdout([&] {
    dataset::QORVDataset ds(out.string(), "native_cpu");
    EXPECT_TRUE(ds.unreadable_chunks().empty());
    for (const auto& t : ds.timestamps()) dates.push_back(t.isoformat());
  });
  EXPECT_EQ(dates, (std::vector<std::string>{"2024-03-05T10:30:00.250000+00:00", "2024-03-05T11:30:00.500000+00:00",
                                             "2024-03-05T12:30:00.999999+00:00"}));
}

}  // namespace
}  // namespace qorv::encoder
