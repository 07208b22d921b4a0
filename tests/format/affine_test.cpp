// Affine: the stored, list and GDAL forms, coercion and its messages, pixel
// mapping and sub-window transforms.
#include "qorv/format/affine.hpp"

#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"

namespace qorv::format {
namespace {

using core::Json;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Maps a pixel as x = 2*col + 100 and y = -2*row + 50. It is a named object rather than a
// temporary because the coercion test also checks its address.
const Affine kNorthUp(2, 0, 100, 0, -2, 50);

TEST(Affine, GdalOrderRoundTrips) {
  // GDAL order is c, a, b, f, d, e: each offset comes before its two coefficients. So {100, 2, 0,
  // 50, 0, -2} gives a=2, b=0, c=100, d=0, e=-2, f=50.
  const Affine t = Affine::from_gdal({100, 2, 0, 50, 0, -2});
  EXPECT_EQ(t, kNorthUp);
  EXPECT_EQ(t.to_gdal(), (std::array<double, 6>{100, 2, 0, 50, 0, -2}));
  EXPECT_EQ(Affine::from_gdal(t.to_gdal()), t);
  EXPECT_EQ(Affine::from_gdal(core::loads("[100, 2, 0, 50, 0, -2]")), t);
}

TEST(Affine, ObjectAndListFormsRoundTrip) {
  EXPECT_EQ(Affine::from_object(kNorthUp.to_object()), kNorthUp);
  EXPECT_EQ(Affine::from_iterable(kNorthUp.to_list()), kNorthUp);
  // Stored as reals in key order, whatever number kinds were read.
  const Affine read = Affine::from_object(core::loads(R"({"f": 50, "e": -2, "d": 0, "c": 100, "b": 0, "a": 2})"));
  // The input names "f" first and holds integers, so neither the a..f order nor the ".0" endings
  // can be carried over from it.
  EXPECT_EQ(core::dumps(read.to_object()),
            R"({"a": 2.0, "b": 0.0, "c": 100.0, "d": 0.0, "e": -2.0, "f": 50.0})");
}

TEST(Affine, FromObjectConvertsAndReportsFirstFailingKey) {
  // Text is parsed (30.5), true counts as 1.0, and the unknown key "g" is passed over without an
  // error.
  const Affine t = Affine::from_object(
      core::loads(R"({"a": "30.5", "b": true, "c": 1, "d": 0, "e": -30, "f": 7, "g": "ignored"})"));
  EXPECT_EQ(t, Affine(30.5, 1.0, 1, 0, -30, 7));

  EXPECT_THAT([] { Affine::from_object(core::loads(R"({"a": 1, "b": 2, "c": 3, "d": 4, "f": 6})")); },
              ThrowsMessage<core::KeyError>(StrEq("e")));
  // Keys are read in order a..f, so a bad "a" is reported before a missing "e".
  EXPECT_THROW(Affine::from_object(core::loads(R"({"a": "x", "b": 2, "c": 3, "d": 4, "f": 6})")),
               core::ValueError);
  // A key that is present but null is a TypeError, distinct from the KeyError of a missing key and
  // the ValueError of text that is no number.
  EXPECT_THROW(Affine::from_object(core::loads(R"({"a": null, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6})")),
               core::TypeError);
}

TEST(Affine, UnpackingCountMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The first message counts the values that were found, with the singular "value" for exactly
  // one; the second names the six expected.
  const Case cases[] = {
      {"[]", "need more than 0 values to unpack"},
      {"[1]", "need more than 1 value to unpack"},
      {"[1, 2, 3, 4, 5]", "need more than 5 values to unpack"},
      {"[1, 2, 3, 4, 5, 6, 7]", "too many values to unpack (expected 6)"},
      // Only the seventh value is drawn: a bad eighth is never looked at.
      {"[1, 2, 3, 4, 5, 6, 7, \"x\"]", "too many values to unpack (expected 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT([&] { Affine::from_iterable(core::loads(c.json)); },
                ThrowsMessage<core::ValueError>(StrEq(c.message)));
    EXPECT_THAT([&] { Affine::from_gdal(core::loads(c.json)); },
                ThrowsMessage<core::ValueError>(StrEq(c.message)));
  }
  // A seventh value that does not convert reports the conversion instead.
  EXPECT_THROW(Affine::from_iterable(core::loads("[1, 2, 3, 4, 5, 6, null]")), core::TypeError);
  EXPECT_THAT([] { Affine::from_iterable(std::vector<double>{1, 2, 3, 4, 5}); },
              ThrowsMessage<core::ValueError>(StrEq("need more than 5 values to unpack")));
}

TEST(Affine, CoerceTakesTheFirstFormThatApplies) {
  // Given an Affine, the coercion hands back a reference to that same object, so the argument must
  // outlive the result.
  const Affine& same = coerce_affine(kNorthUp);
  EXPECT_EQ(&same, &kNorthUp);
  EXPECT_EQ(coerce_affine(core::loads("[2, 0, 100, 0, -2, 50]")), kNorthUp);
  // Six numbers are always coefficient order, never GDAL order.
  const Affine gdal_like = coerce_affine(core::loads("[100, 2, 0, 50, 0, -2]"));
  // Read as a..f, the list gives a=100 and c=0; a GDAL reading would have given a=2 and c=100.
  EXPECT_EQ(gdal_like.a(), 100);
  EXPECT_EQ(gdal_like.c(), 0);
  EXPECT_EQ(coerce_affine(kNorthUp.to_object()), kNorthUp);
  EXPECT_EQ(coerce_affine(std::vector<double>{2, 0, 100, 0, -2, 50}), kNorthUp);
  // A text of six characters is six values.
  EXPECT_EQ(coerce_affine(Json("123456")), Affine(1, 2, 3, 4, 5, 6));
  // The length picks the form before anything is converted: "12345x" has six characters, so it is
  // taken as six values and then fails on "x". The five characters of "12345" below are refused by
  // type instead.
  EXPECT_THROW(coerce_affine(Json("12345x")), core::ValueError);

  EXPECT_THAT([] { coerce_affine(Json()); }, ThrowsMessage<core::ValueError>(StrEq("affine is None")));
  // A list of the wrong length is refused by its type here, not with the unpacking messages: "[]"
  // gives "cannot coerce list to Affine", where from_iterable says "need more than 0 values to
  // unpack".
  const std::pair<const char*, const char*> refused[] = {
      {"[1, 2, 3, 4, 5, 6, 7, 8, 9]", "cannot coerce list to Affine"},
      {"[]", "cannot coerce list to Affine"},
      {"3", "cannot coerce int to Affine"},
      {"2.5", "cannot coerce float to Affine"},
      {"true", "cannot coerce bool to Affine"},
      {"\"12345\"", "cannot coerce str to Affine"},
  };
  for (const auto& [json, message] : refused) {
    SCOPED_TRACE(json);
    EXPECT_THAT([&] { coerce_affine(core::loads(json)); }, ThrowsMessage<core::TypeError>(StrEq(message)));
  }
  EXPECT_THAT([] { coerce_affine(std::vector<double>(9, 1.0)); },
              ThrowsMessage<core::TypeError>(StrEq("cannot coerce list to Affine")));
}

TEST(Affine, MapsPixelsAndTranslatesWindows) {
  // x = 30*col + 0.5*row + 500000 and y = 0.25*col - 30*row + 4000000. The nonzero b and d make a
  // mix-up of rows and columns show.
  const Affine t(30, 0.5, 500000, 0.25, -30, 4000000);
  EXPECT_EQ(t.map_pixel_to_world(0, 0), std::make_pair(500000.0, 4000000.0));
  EXPECT_EQ(t.map_pixel_to_world(1, 0), std::make_pair(500030.0, 4000000.25));
  EXPECT_EQ(t.translate_pixel(0, 0), t);
  for (auto [col, row] : {std::pair{128.0, 256.0}, std::pair{-16.0, -4.0}}) {
    // Only the offsets move. For (128, 256), c = 3840 + 128 + 500000 = 503968 and f = 32 - 7680 +
    // 4000000 = 3992352. These values are exact in a double, so plain equality holds; the negative
    // pair puts the window's origin before the parent's.
    const Affine window = t.translate_pixel(col, row);
    EXPECT_EQ(window.map_pixel_to_world(0, 0), t.map_pixel_to_world(col, row));
    EXPECT_EQ(window.a(), t.a());
    EXPECT_EQ(window.e(), t.e());
  }
}

TEST(Affine, EqualityHashAndText) {
  const Affine x(1, 2, 3, 4, 5, 6);
  const Affine y(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, Affine(1, 2, 3, 4, 5, 7));
  // Equal values must hash alike, or the set below could keep both x and y and its size would be
  // 3.
  EXPECT_EQ(std::hash<Affine>{}(x), std::hash<Affine>{}(y));
  std::unordered_set<Affine> set{x, y, kNorthUp};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(kNorthUp.repr(), "Affine(a=2.0, b=0.0, c=100.0, d=0.0, e=-2.0, f=50.0)");
  // Very small and very large values switch to an exponent of at least two digits, with a sign:
  // 1e-05 and 1e+16.
  EXPECT_EQ(Affine(0.1, 1e-05, 1e16, 0, 0, 0).repr(), "Affine(a=0.1, b=1e-05, c=1e+16, d=0.0, e=0.0, f=0.0)");
}

}  // namespace
}  // namespace qorv::format
