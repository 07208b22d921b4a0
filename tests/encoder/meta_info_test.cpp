// The training-cube description: key order, merging and typed access.
#include "qorv/encoder/loaders/meta_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"

namespace qorv::encoder {
namespace {

using ::testing::ElementsAre;

TEST(MetaInfo, MergeReplacesInPlaceAndAppendsNewKeys) {
  MetaInfo m;
  // The order of these setters is part of the test, because keys() reports insertion order. Height
  // is set on both sides to show that a merge changes its value but not its place.
  m.set_width(7);
  m.set_height(5);
  m.set_data_range({{0.0, 1.0}});
  MetaInfo loaded;
  loaded.set_timestamps({"2024-01-01 10:30:00"});
  loaded.set_height(9);
  loaded.set_t_norms({0.0});
  m.merge(loaded);
  EXPECT_THAT(m.keys(), ElementsAre("width", "height", "data_range", "timestamps", "t_norms"));
  EXPECT_EQ(m.height(), 9);
  // Both loaded lists hold one entry, so the merged cube has one frame.
  EXPECT_EQ(m.n_frames(), 1);
  // Reassigning keeps the position.
  m.set_width(3);
  EXPECT_EQ(m.keys().front(), "width");
  EXPECT_THROW(m.merge(core::Json::array()), core::TypeError);
}

TEST(MetaInfo, RequiredKeysRaiseKeyErrorsAndOptionalKeysFallBack) {
  const MetaInfo m;
  for (const char* key : {"timestamps", "t_norms", "width", "height", "n_bands", "transform", "data_range"}) {
    try {
      // One branch runs per pass, and its getter has to throw. Returning normally reaches
      // ADD_FAILURE, which records the key and lets the loop go on to the others.
      if (std::string(key) == "timestamps") (void)m.timestamps();
      if (std::string(key) == "t_norms") (void)m.t_norms();
      if (std::string(key) == "width") (void)m.width();
      if (std::string(key) == "height") (void)m.height();
      if (std::string(key) == "n_bands") (void)m.n_bands();
      if (std::string(key) == "transform") (void)m.transform();
      if (std::string(key) == "data_range") (void)m.data_range();
      ADD_FAILURE() << key;
    } catch (const core::KeyError& e) {
      EXPECT_EQ(core::error_line(e), std::string("KeyError: '") + key + "'");
    }
  }
  EXPECT_EQ(m.n_bands_or(1), 1);
  EXPECT_EQ(m.norm_mode_or(3), 3);
  EXPECT_FALSE(m.use_log_or(false));
  EXPECT_FALSE(m.bounds());
  EXPECT_FALSE(m.crs());
  // With no scale factor stored, each requested band gets the neutral factor 1.0.
  EXPECT_THAT(m.scale_per_band(2), ElementsAre(1.0, 1.0));
}

TEST(MetaInfo, TypedValuesRoundTrip) {
  MetaInfo m;
  m.set_transform({0.1, 0, 9.95, 0, -0.1, 50.05});
  // nullopt stores an explicit null: the key exists for at(), yet the typed getter reports no
  // bounds, just as for an absent key.
  m.set_bounds(std::nullopt);
  m.set_scale_factor(core::Json::array({0.1, 0.004}));
  m.set_block_size(2, 2);
  m.set_original_shape({4, 5, 7, 1});
  m.set_pixel_norm_params(3, 4);
  EXPECT_EQ(m.transform(), (Transform6{0.1, 0, 9.95, 0, -0.1, 50.05}));
  EXPECT_TRUE(m.at("bounds").is_null());
  EXPECT_FALSE(m.bounds());
  // Two factors for three bands: the list is filled up with 1.0. A plain number, as set next, is
  // repeated for each band instead.
  EXPECT_THAT(m.scale_per_band(3), ElementsAre(0.1, 0.004, 1.0));
  m.set_scale_factor(0.5);
  EXPECT_THAT(m.scale_per_band(2), ElementsAre(0.5, 0.5));
  EXPECT_EQ(*m.block_size(), (std::pair<std::int64_t, std::int64_t>(2, 2)));
  EXPECT_EQ(*m.original_shape(), (std::array<std::int64_t, 4>{4, 5, 7, 1}));
  EXPECT_EQ(core::dumps(m.at("pixel_norm_params")), "{\"H\": 3, \"W\": 4}");
  // The untyped set() takes a string for a numeric key, so the mismatch surfaces at the typed
  // read, as a ValueError and not the KeyError of an absent key.
  m.set("width", "wide");
  EXPECT_THROW((void)m.width(), core::ValueError);
}

}  // namespace
}  // namespace qorv::encoder
