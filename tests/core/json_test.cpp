/*
 * Checks JSON text output, parsing, conversion to plain C++ values and UTF-8 validation. Writer
 * cases compare exact text, including spacing and key order, while reader cases also check which
 * number type a literal becomes. Failed conversions are told apart by exception: unusable text
 * gives ValueError, and a kind that cannot convert gives TypeError. The cases share no state, so
 * they can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/json.hpp"

using namespace qorv::core;

TEST(JsonText, OneLineAndIndentedForms) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({1.0, "x", nullptr, true});
  v["e"] = Json::object();
  v["l"] = Json::array();
  EXPECT_EQ(dumps(v), R"({"b": 1, "a": [1.0, "x", null, true], "e": {}, "l": []})");
  EXPECT_EQ(dumps(v, 2),
            "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    \"x\",\n    null,\n    true\n  ],\n  \"e\": {},\n  \"l\": []\n}");
  // An indent of 0 still breaks lines but adds no leading spaces, unlike the default one-line
  // form.
  EXPECT_EQ(dumps(Json::array({1, 2}), 0), "[\n1,\n2\n]");
}

TEST(JsonText, Reals) {
  // Whole values keep ".0" so they read back as reals. The exponent form starts at 1e16 on the
  // large side and is already used at 1e-5 on the small side, while 1e15 and 0.0001 are written
  // out. Comparing text also lets NaN and the sign of -0.0 be checked.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},       {0.1, "0.1"},         {0.0001, "0.0001"}, {1e-5, "1e-05"},
      {1e16, "1e+16"},    {1e15, "1000000000000000.0"}, {-0.0, "-0.0"}, {123.456, "123.456"},
      {1.5e300, "1.5e+300"}, {5e-324, "5e-324"}, {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(dumps(Json(x)), text) << text;
}

TEST(JsonText, StringEscapes) {
  EXPECT_EQ(dumps(Json("a\"b\\c\n\r\t\b\f\x01")), R"("a\"b\\c\n\r\t\b\f\u0001")");
  EXPECT_EQ(dumps(Json("é✓")), "\"é✓\"");
  // A character above U+FFFF needs two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
  // bits give d83d and lower ten de00.
  EXPECT_EQ(dumps(Json("é😀"), DumpOptions{.ensure_ascii = true}), R"("\u00e9\ud83d\ude00")");
}

TEST(JsonRead, AcceptsBareWordsAndKeepsOrder) {
  Json v = loads(R"({"z": NaN, "a": Infinity, "m": -Infinity, "n": [1, 2.5, 1e2, -0, 18446744073709551615]})");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.begin().key(), "z");
  EXPECT_TRUE(std::isnan(v["z"].get<double>()));
  EXPECT_EQ(v["a"].get<double>(), HUGE_VAL);
  EXPECT_EQ(v["m"].get<double>(), -HUGE_VAL);
  EXPECT_TRUE(v["n"][0].is_number_integer());
  EXPECT_TRUE(v["n"][2].is_number_float());
  // This literal is 2^64 - 1, which does not fit a signed 64-bit integer.
  EXPECT_TRUE(v["n"][4].is_number_unsigned());
  EXPECT_EQ(loads(R"("\ud83d\ude00")").get<std::string>(), "😀");
  // The texts are compared because NaN is unequal to itself, so comparing the values would fail.
  EXPECT_EQ(dumps(loads(dumps(v))), dumps(v));
}

TEST(JsonRead, RejectsMalformed) {
  for (const char* bad : {"\"\\ud800\"", "\"\\udc00x\"", "", "{", "[1,]", "{\"a\" 1}", "nul", "01", "1 2", "\"\x01\"", "[NaNa]", "{'a': 1}"}) {
    EXPECT_THROW(loads(bad), ValueError) << bad;
  }
  // Extreme nesting must end in an ordinary ValueError, not in an exhausted stack.
  std::string deep(100000, '[');
  EXPECT_THROW(loads(deep), ValueError);
}

TEST(JsonConvert, Integer) {
  // Reals are cut toward zero, so -2.7 gives -2 where rounding down would give -3.
  EXPECT_EQ(to_int(Json(2.7)), 2);
  EXPECT_EQ(to_int(Json(-2.7)), -2);
  EXPECT_EQ(to_int(Json(true)), 1);
  EXPECT_EQ(to_int(Json(" -7 ")), -7);
  EXPECT_EQ(to_int(Json("+1_000")), 1000);
  // Text must spell an integer; a fraction is refused here even though a real number is cut.
  EXPECT_THROW(to_int(Json("7.0")), ValueError);
  EXPECT_THROW(to_int(Json("")), ValueError);
  EXPECT_THROW(to_int(Json(nullptr)), TypeError);
  EXPECT_THROW(to_int(Json::array()), TypeError);
}

TEST(JsonConvert, Real) {
  EXPECT_EQ(to_float(Json(2)), 2.0);
  EXPECT_EQ(to_float(Json(false)), 0.0);
  EXPECT_EQ(to_float(Json(" 1e3 ")), 1000.0);
  EXPECT_EQ(to_float(Json(".5")), 0.5);
  EXPECT_EQ(to_float(Json("-Infinity")), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(to_float(Json("NaN"))));
  EXPECT_THROW(to_float(Json("abc")), ValueError);
  EXPECT_THROW(to_float(Json("1e")), ValueError);
  EXPECT_THROW(to_float(Json(nullptr)), TypeError);
}

TEST(JsonConvert, TruthTextAndCopies) {
  for (const Json& f : {Json(false), Json(nullptr), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(truthy(f)) << dumps(f);
  }
  // Text counts as true unless it is empty, whatever word it spells.
  EXPECT_TRUE(truthy(Json("false")));
  EXPECT_EQ(to_text(Json(-12)), "-12");
  EXPECT_EQ(list_copy(Json("ab")), Json::array({"a", "b"}));
  // An object yields its keys in insertion order, not sorted.
  EXPECT_EQ(list_copy(loads(R"({"k": 1, "j": 2})")), Json::array({"k", "j"}));
  EXPECT_THROW(list_copy(Json(3)), TypeError);
  EXPECT_THROW(object_copy(Json::array()), TypeError);
  EXPECT_THROW(require(Json::object(), "mode"), KeyError);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("plain é ✓ 😀"));
  EXPECT_FALSE(is_valid_utf8("\xEF\xBB\xBF{}") == false);  // a BOM is valid UTF-8 on its own
  // Decoded naively, these two bytes give 0x2F, which fits in one byte.
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));                  // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));              // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x9C"));                  // truncated
}
