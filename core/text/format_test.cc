/*
 * Pins the exact output of the text helpers by comparing each call with a literal. Quoting,
 * printf-style verbs, joining and float printing have separate tests, yet they meet in Format: %q
 * gives the shape Quote gives, and %v prints floats as the threshold-6 rows of FormatShortest do.
 * The tests share no state.
 */
#include "core/text/format.h"

#include <gtest/gtest.h>

namespace core::text {
namespace {

TEST(Quote, EscapesLikeTheLogFormats) {
  // The row with the zero byte passes its length, since a std::string made from the bare literal
  // would end at that byte and be empty.
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"ok\xc3", R"("ok\xc3")"},              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"grüße 日本", "\"grüße 日本\""},
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Sprintf, VerbsWidthsAndPrecision) {
  EXPECT_EQ(Format("%s|%d|%v", "x", -5, true), "x|-5|true");
  EXPECT_EQ(Format("%v %v %v", 1e6, 123456.0, 0.5), "1e+06 123456 0.5");
  EXPECT_EQ(Format("%q", "line\n"), R"("line\n")");
  EXPECT_EQ(Format("[%-6s][%6s]", "ab", "ab"), "[ab    ][    ab]");
  EXPECT_EQ(Format("[%-4s]", "toolong"), "[toolong]");
  EXPECT_EQ(Format("%05d|%x|%X", 42, 255, 255u), "00042|ff|FF");
  // Precision cuts the text before it is quoted, so the three letters count and the added quotes
  // do not.
  EXPECT_EQ(Format("%.3q...", "abcdef"), R"("abc"...)");
  // Precision counts characters, not bytes: the two kept here take six bytes in UTF-8.
  EXPECT_EQ(Format("%.2q", "日本語"), "\"日本\"");
  EXPECT_EQ(Format("%v", std::vector<std::string>{"0:", "0100007F:0CEA"}), "[0: 0100007F:0CEA]");
  EXPECT_EQ(Format("%v", std::vector<uint64_t>{10, 9}), "[10 9]");
  EXPECT_EQ(Format("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Format("%T|%T|%T", nullptr, "s", Kind{"types.GetVersionArgs"}),
            "<nil>|string|types.GetVersionArgs");
  EXPECT_EQ(Format("%v %s", core::MaybeError{}, core::Error("boom")), "<nil> boom");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%d %d"), "%!d(MISSING) %!d(MISSING)");
  EXPECT_EQ(Format("x", 1), "x%!(EXTRA int=1)");
  EXPECT_EQ(Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(Join, BlankAndPlainStyles) {
  EXPECT_EQ(JoinBlank({"Error opening ", "/proc/1/fd/", ":", core::Error("x")}),
            "Error opening  /proc/1/fd/ : x");
  // A blank goes only where neither neighbour is a text: 1 and 2 are parted, "b" and 1 are not.
  EXPECT_EQ(JoinPlain({"a", "b", 1, 2, "c"}), "ab1 2c");
  // Errors and nothing are values, not texts.
  EXPECT_EQ(JoinPlain({core::Error("x"), core::Error("y"), 3, nullptr, "z", core::Error("w")}),
            "x y 3 <nil>zw");
}

// The exponent form starts when the decimal exponent reaches the threshold or falls below -4:
// 1000000 has exponent 6 and switches at threshold 6, 123456 has 5 and does not.
TEST(FormatShortest, ExponentThresholds) {
  struct {
    double in;
    int threshold;
    std::string want;
  } cases[] = {
      {1000000, 6, "1e+06"},
      {123456, 6, "123456"},
      {1234567, 6, "1.234567e+06"},
      {0.00001, 6, "1e-05"},
      {0.0001, 6, "0.0001"},
      {1.5, 6, "1.5"},
      {-2, 6, "-2"},
      {0, 6, "0"},
      {1e21, 21, "1e+21"},
      {1e20, 21, "100000000000000000000"},
      {0.1 + 0.2, 6, "0.30000000000000004"},
      {1e100, 6, "1e+100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatShortest(c.in, c.threshold), c.want);
  }
}

}  // namespace
}  // namespace core::text
