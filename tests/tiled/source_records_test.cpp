// Band and sensor records of the metadata, and a run whose every chunk is
// missing.
#include <filesystem>

#include <gtest/gtest.h>

#include "encoder/raster_fixtures.hpp"
#include "qorv/core/errors.hpp"
#include "qorv/core/progress.hpp"
#include "qorv/format/container.hpp"
#include "qorv/tiled/encode_tiled.hpp"
#include "qorv/tiled/source_records.hpp"

namespace qorv::tiled {
namespace {

namespace fs = std::filesystem;

// Source stub of which a test picks just the name; a public member such as `sensors` is assigned
// afterwards where a test needs it.
class Named : public encoder::DataSource {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }

 private:
  std::string n_;
};

TEST(SourceRecords, HlsGetsTheSpectralTableOthersTheirNames) {
  // Under the name "hls" both other arguments lose: ten bands come back although one name and a
  // count of 3 are given.
  const auto hls = band_info_from_source(Named("hls"), {"ignored"}, 3);
  ASSERT_EQ(hls.size(), 10u);
  EXPECT_EQ(hls[0].name, "blue");
  EXPECT_EQ(hls[0].center_wavelength, core::Json(490.0));
  EXPECT_EQ(hls[9].common_name, core::Json("nir08"));
  EXPECT_EQ(hls[3].scale_factor, 0.0001);
  // The name is matched by case, so "HLS" takes the plain road: the count cuts the four names to
  // three, and b3 is the last.
  const auto plain = band_info_from_source(Named("HLS"), {"b1", "b2", "b3", "b4"}, 3);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[2].name, "b3");
  EXPECT_EQ(plain[2].scale_factor, 1.0);
  EXPECT_TRUE(band_info_from_source(Named("x"), {}, 0).empty());
  // One name for two bands throws instead of inventing the second name.
  EXPECT_THROW(band_info_from_source(Named("x"), {"a"}, 2), core::IndexError);

  Named s("x");
  EXPECT_FALSE(sensors_from_source(s));
  // A list that is set but empty must count as no sensors, like one never set.
  s.sensors = std::vector<format::SensorInfo>{};
  EXPECT_FALSE(sensors_from_source(s));
}

// A run whose every chunk is no data would write a container holding no
// value: it fails before assembly and leaves nothing behind.
TEST(SourceRecords, AllMissingChunksFailTheRunAndWriteNothing) {
  core::ProgressBar::set_global_enabled(false);
  test::TempDir dir;
  for (const char* d : {"20240301", "20240311"}) {
    test::write_tiff(dir.str(std::string("in/x_D") + d + "_.tif"),
                     {.width = 4, .height = 4, .bands = 2, .type = GDT_UInt16, .nodata = 0.0});
  }
  const auto out = dir / "empty.qorv";
  std::string message;
  // `error_of` sits inside the capture so that the exception ends there and the log printed before
  // it is still returned.
  const std::string log = test::captured_stdout([&] {
    EncodeTiledOptions o;
    o.xy_tile_size = 2;
    message = test::error_of<core::ValueError>([&] { encode_tiled(dir / "in", out, o); });
  });
  // 4 x 4 pixels in tiles of 2 give 2 x 2 tiles over one segment of both dates, so the last chunk
  // is [0, 1, 1].
  EXPECT_NE(log.find("[encode_tiled] chunk 4 of 4 [0, 1, 1] 2x2x2 -> all nodata, skipped\n"), std::string::npos) << log;
  EXPECT_EQ(message, (dir / "in").string() + ": nothing to encode: the input holds no valid value (every pixel is no data)");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out.string() + ".parts"));
}

}  // namespace
}  // namespace qorv::tiled
