// The GPU compressor records the bound its decoded values meet: every value
// corrected at threshold 0, and values near 2e9 whose float32 steps are 128
// wide, read back with their corrections.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "gpugrid/gpugrid_fixtures.hpp"
#include "qorv/format/container.hpp"
#include "qorv/reader/reader.hpp"

using namespace qorv;
namespace fs = std::filesystem;

namespace {

// Reads the bound back from the container itself, out of the metadata of the first chunk. The
// threshold may be stored as one number or as one per band; the first entry is enough for the
// single-band series used here.
double recorded_bound(const fs::path& container) {
  format::Container c = format::Container::open(container);
  const auto sections = format::read_chunk_bytes(c.read_chunk(c.manifest.chunks.at(0).file));
  const core::Json t = sections.chunk_meta.to_dict()["residual_info"]["threshold"];
  return t.is_array() ? t.at(0).get<double>() : t.get<double>();
}

}  // namespace

TEST(GpuRecordedBound, EveryDecodedValueMeetsIt) {
  struct Case {
    const char* name;
    double base, amp, threshold;
  };
  // The first case spans about -30800 to 28800, so it fits 16-bit integers. The second lies
  // between 2^30 and 2^31, where a requested 0.005 is far finer than float32 can express.
  const Case cases[] = {{"int16-at-0", 0.0, 30000.0, 0.0}, {"near-2e9", 2.0e9, 4.0e6, 0.005}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    test::QuietBars quiet;
    auto c = test::cpu_compressor("float32");
    auto [cube, missing] = test::load_test_series(*c, "bcsd_tas", {.scale_factor = 1.0}, "1999-01-01", "1999-04-01");
    // Temperatures of -0.4 to 29.4 turned into whole numbers, as an integer
    // series loads.
    for (float& v : cube) {
      // Non-finite cells stay as they are, so the missing mask still fits. The cast to float also
      // rounds the large case to multiples of 128.
      if (std::isfinite(v)) v = static_cast<float>(std::round(k.base + k.amp * (v - 15.0) / 15.0));
    }
    // A copy, so that cube remains the untouched reference. It must be in place before the
    // preparation reads the volume.
    c->volume = cube.clone();
    const fs::path out = dir.path() / "cube.qorv";
    const std::string log = test::captured_stdout([&] {
      c->prepare_training_data_optimized();
      c->build_qorv_model(test::tiny_model());
      c->fit_tcnn({.epochs = 1, .batch_size = 256, .lr = 0.02});
      c->save_qorv(out.string(), {.save_residuals = true, .residual_threshold = k.threshold});
    });
    // Saving with residuals puts the corrected container beside the plain one, under this suffix.
    const fs::path rectified = dir.path() / "cube-rectified.qorv";
    ASSERT_TRUE(fs::exists(rectified)) << log;
    const double bound = recorded_bound(rectified);
    // The recorded bound may be wider than the requested threshold, but never tighter.
    EXPECT_GE(bound, k.threshold);

    reader::QORVReader r("native_cpu");
    test::captured_stdout([&] { r.load(rectified); });
    std::int64_t over = 0, checked = 0;
    double worst = 0;
    for (std::int64_t t = 0; t < cube.shape(0); ++t) {
      core::NdArray<float> got;
      test::captured_stdout([&] { got = r.reconstruct_single_frame(t); });
      for (std::int64_t y = 0; y < cube.shape(1); ++y) {
        for (std::int64_t x = 0; x < cube.shape(2); ++x) {
          if (missing(t, y, x)) continue;
          ++checked;
          // The frame is indexed as a flat row-major array, which holds only with one band.
          const double err = std::fabs(static_cast<double>(got[y * cube.shape(2) + x]) - cube(t, y, x, 0));
          worst = std::max(worst, err);
          // Written as a negation so that a NaN error counts as over the bound; a plain
          // greater-than would let it pass. Such an error leaves worst unchanged.
          over += !(err <= bound);
        }
      }
    }
    // Guards against a run in which nearly everything is masked and the zero below proves nothing.
    EXPECT_GT(checked, 250);
    EXPECT_EQ(over, 0) << "largest error " << worst << " above the recorded " << bound << "\n" << log;
  }
}
