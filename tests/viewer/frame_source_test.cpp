// What both frame sources share: windows always carry a band axis, and the
// overview is optional; a damaged one never stops a container from opening.
#include <gtest/gtest.h>

#include "format/container_fixtures.hpp"
#include "qorv/format/container.hpp"
#include "qorv/overview/overview_image.hpp"
#include "qorv/viewer/interactive/source/frame_source.hpp"
#include "support/test_helpers.hpp"

namespace qorv::viewer::interactive {
namespace {

namespace fs = std::filesystem;
using core::NdArray;

// A plane of shape (2, 3) gains a last axis of length one and keeps its flat order, which the
// running values 0 to 5 would expose if cells moved. An array that has three axes already keeps
// its shape.
TEST(FrameSource, WindowsCarryABandAxis) {
  NdArray<float> plane({2, 3});
  for (std::int64_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i);
  const NdArray<float> one = with_band_axis(plane);
  ASSERT_EQ(one.shape(), (core::Shape{2, 3, 1}));
  for (std::int64_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], static_cast<float>(i));
  const NdArray<float> bands({2, 3, 4}, 1.5f);
  EXPECT_EQ(with_band_axis(bands).shape(), (core::Shape{2, 3, 4}));
}

TEST(FrameSource, OverviewWhenReadable) {
  test::TempDir tmp;
  NdArray<float> image({3, 4, 2});
  for (std::int64_t i = 0; i < image.size(); ++i) image[i] = 0.25f * static_cast<float>(i);
  const core::Bytes good = overview::_overview_tif_bytes(image, format::Affine(60, 0, 0, 0, -60, 0), std::nullopt);
  // Half of the bytes keep the beginning of the file and lose the rest, so the sidecar is present
  // but cannot be decoded, unlike the "none" case.
  const core::Bytes damaged(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  struct Case {
    std::string name;
    format::NamedEntries sidecars;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"none", {}, false},
                                         {"damaged", {{"overview.tif", damaged}}, false},
                                         {"good", {{"overview.tif", good}}, true}}) {
    const fs::path path = tmp / (c.name + ".qorv");
    format::write_container(path, test::sample_meta(), test::manifest_for({}), {},
                            format::WriteContainerOptions{.sidecars = c.sidecars});
    const format::Container container(path);
    // The strict reader has to throw here; otherwise the empty result below could mean that half a
    // file still decoded or was never tried.
    if (c.name == "damaged") EXPECT_ANY_THROW(overview::read_overview(container));
    const auto overview = overview_if_readable(container);
    ASSERT_EQ(overview.has_value(), c.expected) << c.name;
    if (overview) {
      ASSERT_EQ(overview->shape(), image.shape());
      // Exact equality is fair: the values are multiples of 0.25 up to 5.75, which a float holds
      // without rounding, so a lossy encoding would show.
      for (std::int64_t i = 0; i < image.size(); ++i) EXPECT_EQ((*overview)[i], image[i]);
    }
  }
}

}  // namespace
}  // namespace qorv::viewer::interactive
