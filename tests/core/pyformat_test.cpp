#include <cmath>

#include <gtest/gtest.h>

#include "qorv/core/errors.hpp"
#include "qorv/core/pyformat.hpp"

using namespace qorv::core;

TEST(Repr, Texts) {
  const std::pair<const char*, const char*> cases[] = {
      {"lat", "'lat'"},       {"it's", "\"it's\""},   {"a'b\"c", "'a\\'b\"c'"},
      {"a\\b", "'a\\\\b'"},   {"t\tn\nr\r", "'t\\tn\\nr\\r'"}, {"\x01", "'\\x01'"},
      {"é", "'é'"},           {"\xC2\x85", "'\\x85'"},  {"\xE2\x80\xA8", "'\\u2028'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repr_str(in), out) << in;
}

// A text from outside shown bare keeps every printable character, UTF-8
// and the backslash included, and writes what a terminal would act on, or
// a line break, as repr writes it; text_prefix cuts and then escapes.
TEST(Repr, BareTextsFromOutsideShowNoControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"tas", "tas"},
      {"a\x1b[31mred\x1b[0m", "a\\x1b[31mred\\x1b[0m"},
      {"t\tn\nr\r", "t\\tn\\nr\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\xC2\x9B" "2J", "\\x9b2J"},  // the 8-bit CSI as UTF-8
      {"\x9b" "2J", "\\x9b2J"},       // and as a byte that is no UTF-8
      {"caf\xC3\xA9 \xE2\x86\x92 it's \"q\" C:\\x", "caf\xC3\xA9 \xE2\x86\x92 it's \"q\" C:\\x"},
      {"\xE2\x80\xAE" "evil", "\\u202eevil"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escaped_text(in), out) << in;
  EXPECT_EQ(text_prefix("a\x1b" + std::string(100, 'b')), "a\\x1b" + std::string(78, 'b') + "... (102 bytes)");
}

TEST(Repr, Values) {
  EXPECT_EQ(repr(loads(R"([1, 2.0, "x", true, null, []])")), "[1, 2.0, 'x', True, None, []]");
  EXPECT_EQ(repr(std::vector<std::string>{"a", "b"}), "['a', 'b']");
  EXPECT_EQ(float_repr(1e-05), "1e-05");
  EXPECT_EQ(float_repr(2.5), "2.5");
  EXPECT_EQ(float_repr(1e22), "1e+22");
}

// A quoted value from outside is the whole repr up to the limit, and past
// it a prefix cut at a character boundary with the whole length.
TEST(Repr, PrefixesOfLongValues) {
  EXPECT_EQ(repr_prefix(std::string(80, 'a')), "'" + std::string(80, 'a') + "'");
  EXPECT_EQ(repr_prefix(std::string(81, 'a')), "'" + std::string(80, 'a') + "'... (81 bytes)");
  EXPECT_EQ(repr_prefix("a\xC3\xA9" "b", 2), "'a'... (4 bytes)");  // é is not split
  EXPECT_EQ(repr_prefix(loads(R"([1, 2.0, "x", true, null])")), "[1, 2.0, 'x', True, None]");
  EXPECT_EQ(repr_prefix(Json(std::string(100, 'z')), 3), "'zzz'... (100 bytes)");
  EXPECT_EQ(repr_prefix(Json(std::vector<int>(1000, 7)), 10), "[7, 7, 7, ... (3000 bytes)");
  EXPECT_EQ(repr_prefix(Json(1e300)), "1e+300");
  EXPECT_EQ(dumps_prefix(loads("[1, 2]"), 6), "[1, 2]");
  EXPECT_EQ(dumps_prefix(loads("[1, 2, 3]"), 6), "[1, 2,... (9 bytes)");
  EXPECT_EQ(dumps_prefix(Json("ab\u00e9"), 4), "\"ab... (6 bytes)");
  // A list of names: whole when short, else the whole names that fit and
  // the count; one long name is cut as a text is.
  std::vector<std::string> bands;
  for (int i = 1; i <= 300; ++i) bands.push_back("B" + std::to_string(i));
  EXPECT_EQ(repr_list_prefix({"red", "nir"}, "bands"), "['red', 'nir']");
  EXPECT_EQ(repr_list_prefix(bands, "bands", 30), "['B1', 'B2', 'B3', 'B4', 'B5', ...] (300 bands)");
  EXPECT_TRUE(repr_list_prefix(bands, "bands").ends_with("'B29', 'B30', ...] (300 bands)"));
  EXPECT_EQ(repr_list_prefix({std::string(300, 'x'), "b"}, "bands"),
            "['" + std::string(80, 'x') + "'... (300 bytes), 'b']");
}

// Messages show a computed value as the decimal it stands for; values read
// from text, and those a double cannot tell apart at 15 digits, print as
// float_repr does.
TEST(Repr, FloatTextDropsArithmeticNoise) {
  struct Case {
    double x;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0.002 - 0.5 * 0.0001, "0.00195"},
                                         {0.1 + 0.2, "0.3"},
                                         {0.015 * (1.0 + 1e-6), "0.015000015"},
                                         {16.0, "16.0"},
                                         {1e-05, "1e-05"},
                                         {-2.5e22, "-2.5e+22"},
                                         {1.0 / 3.0, "0.333333333333333"},
                                         {NAN, "nan"},
                                         {-INFINITY, "-inf"}}) {
    EXPECT_EQ(float_text(c.x), c.text) << float_repr(c.x);
  }
  EXPECT_EQ(float_repr(0.002 - 0.5 * 0.0001), "0.0019500000000000001");  // stored texts stay exact
}

TEST(Numbers, FixedGroupingRounding) {
  EXPECT_EQ(fixed(2.675, 2), "2.67");  // binary value is below the tie
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // exact tie: to even
  EXPECT_EQ(fixed(-1.5, 0), "-2");
  // Values fixed would show as (nearly) zero keep their significant digits.
  struct Case {
    double x;
    const char* text;
  };
  for (const Case& c : {Case{0.05, "0.0500"}, Case{0.0, "0.0000"}, Case{0.0001, "0.0001"}, Case{3e-9, "3e-09"},
                        Case{static_cast<float>(5.65e-9), "5.65e-09"}, Case{-4.2e-5, "-4.2e-05"},
                        Case{1.543218e-9, "1.543e-09"}, Case{NAN, "nan"}, Case{12.5, "12.5000"},
                        Case{1e308, "1e+308"}, Case{-2.5e22, "-2.5e+22"}, Case{INFINITY, "inf"}}) {
    EXPECT_EQ(fixed_or_significant(c.x, 4), c.text) << float_repr(c.x);
  }
  // A number of a file whose fixed form would run to hundreds of digits.
  for (const Case& c : {Case{1e308, "1e+308"}, Case{-1.7976931348623157e308, "-1.7976931348623157e+308"},
                        Case{1e16, "1e+16"}, Case{9999999999999998.0, "9999999999999998.0000"},
                        Case{1e-9, "0.0000"}, Case{-85.0, "-85.0000"}}) {
    EXPECT_EQ(fixed_text(c.x, 4), c.text) << float_repr(c.x);
  }
  EXPECT_EQ(group_thousands(std::int64_t{1234567}), "1,234,567");
  EXPECT_EQ(group_thousands(std::int64_t{-999}), "-999");
  EXPECT_EQ(group_thousands(1234567.891, 1), "1,234,567.9");
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(3.5), 4.0);
  EXPECT_EQ(round_half_even(-0.5), -0.0);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
}

TEST(Errors, KindsAndStrForms) {
  KeyError k("mode");
  EXPECT_STREQ(k.what(), "mode");
  EXPECT_EQ(k.str(), "'mode'");
  EXPECT_EQ(error_line(k), "KeyError: 'mode'");
  NativeCapabilityError n("no");
  EXPECT_NE(dynamic_cast<const ValueError*>(&n), nullptr);
  ValueError v("bad");
  EXPECT_EQ(dynamic_cast<const RuntimeError*>(static_cast<const Error*>(&v)), nullptr);
  EXPECT_EQ(error_line(FileNotFoundError("x")), "FileNotFoundError: x");
  const FileExistsError exists("p");
  EXPECT_NE(dynamic_cast<const OSError*>(static_cast<const Error*>(&exists)), nullptr);
}
