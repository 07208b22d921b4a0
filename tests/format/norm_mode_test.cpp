// Every decoder reads a chunk's norm_mode by one rule: its integer, 1 to 3
// as themselves, absent or null as the planar default, any other integer as
// the global spherical mapping; writers store listed modes only.
#include <gtest/gtest.h>

#include <cmath>

#include "qorv/core/errors.hpp"
#include "qorv/format/norm_mode.hpp"

using namespace qorv;
using core::Json;

TEST(NormMode, OneReadingOfEveryStoredValue) {
  struct Case {
    Json stored;
    std::int64_t mode;
    bool listed;
  };
  // Every value reads as its integer: true is 1, 2.5 is 2, the text "3" is 3;
  // integers past the listed ones map globally like 0.
  const std::vector<Case> cases{
      {0, 0, true},      {1, 1, true},   {2, 2, true},    {3, 3, true},        {3.0, 3, true},
      {nullptr, 2, false}, {7, 0, false}, {-1, 0, false}, {2.5, 2, false},     {true, 1, false},
      {false, 0, false}, {"3", 3, false}, {" 1 ", 1, false}, {-0.5, 0, false},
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

// A value with no integer fails as int() fails on it, naming nothing more.
TEST(NormMode, AValueWithNoIntegerIsRefused) {
  for (const Json& v : {Json("spherical"), Json("2.5"), Json::array({3})}) {
    SCOPED_TRACE(v.dump());
    EXPECT_ANY_THROW(format::norm_mode_of(&v));
  }
  const Json nan = std::nan("");
  EXPECT_THROW(format::norm_mode_of(&nan), core::ValueError);
  const Json list = Json::array({3});
  EXPECT_THROW(format::norm_mode_of(&list), core::TypeError);
}
