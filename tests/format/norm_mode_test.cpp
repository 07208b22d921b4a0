// Every decoder reads a chunk's norm_mode by one rule: the listed modes as
// themselves, absent or null as the planar default, anything else as the
// global spherical mapping; writers store listed modes only.
#include <gtest/gtest.h>

#include "qorv/format/norm_mode.hpp"

using namespace qorv;
using core::Json;

TEST(NormMode, OneReadingOfEveryStoredValue) {
  struct Case {
    Json stored;
    std::int64_t mode;
    bool listed;
  };
  const std::vector<Case> cases{
      {0, 0, true},     {1, 1, true},     {2, 2, true},        {3, 3, true},         {3.0, 3, true},
      {nullptr, 2, false}, {7, 0, false}, {-1, 0, false},      {2.5, 0, false},      {true, 0, false},
      {false, 0, false}, {"3", 0, false}, {Json::array({3}), 0, false}, {Json{{"mode", 3}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    EXPECT_EQ(format::norm_mode_of(&c.stored), c.mode);
    EXPECT_EQ(format::is_listed_norm_mode(c.stored), c.listed);
    EXPECT_EQ(format::norm_mode_in(Json{{"norm_mode", c.stored}}), c.mode);
  }
  EXPECT_EQ(format::norm_mode_of(nullptr), format::kPlanarMode);
  EXPECT_EQ(format::norm_mode_in(Json::object()), format::kPlanarMode);
}
