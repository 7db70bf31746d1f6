/*
 * Checks the text helpers against tables of inputs and expected results, one loop per table. Many
 * rows sit at an edge: empty input, a limit and the value just past it, separators that touch or
 * overlap. HexDigitValue is instead tried on all 256 byte values.
 */
#include "core/text/ascii.h"

#include <gtest/gtest.h>

namespace core::text {
namespace {

using Views = std::vector<std::string_view>;

TEST(HexDigitValue, DigitsOfBothCasesOnly) {
  std::string all;
  // The counter is an int because a char cannot reach 256 and the loop would not end.
  for (int v = 0; v < 256; ++v) {
    const char c = static_cast<char>(v);
    int got = HexDigitValue(c);
    if (got < 0) continue;
    all += c;
    EXPECT_EQ(got, std::stoi(std::string(1, c), nullptr, 16)) << c;
  }
  // Bytes are visited in rising order, so the accepted ones read digits, A-F, a-f. Comparing the
  // whole string also proves that no other byte was accepted.
  EXPECT_EQ(all, "0123456789ABCDEFabcdef");
}

TEST(ParseDecimal, DigitsUpToTheLimit) {
  struct {
    std::string_view in;
    uint64_t max;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", UINT64_MAX, 0},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, std::nullopt},
      {"65535", 0xFFFF, 65535},
      {"65536", 0xFFFF, std::nullopt},
      {"000000000000000000000065535", 0xFFFF, 65535},
      {"7", 5, std::nullopt},  // a first digit above the limit
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-0", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt},
      {"\xd9\xa1", UINT64_MAX, std::nullopt},  // a digit outside ASCII
  };
  // Limits are tried in pairs, the largest accepted value and the next one up, such as 65535 and
  // 65536 for 0xFFFF.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " max " + std::to_string(c.max));
    EXPECT_EQ(ParseDecimal(c.in, c.max), c.want);
  }
}

TEST(Trim, OnlyTheGivenBytesAtTheEnds) {
  struct {
    std::string_view in, set, want;
  } cases[] = {
      {" \tkey = v\r\n", " \t\r\n", "key = v"},
      {" \tkey\r\n", " \t\r", "key\r\n"},  // "\n" not in the set
      {"\n\n", " \t\r\n", ""},
      {"", " ", ""},
      {"a", " ", "a"},
      {"  a  b  ", " ", "a  b"},
      {"xxaxx", "x", "a"},
      {" a ", "", " a "},
  };
  for (const auto& c : cases) {
    // PrintToString escapes tabs and line breaks, so a failure shows them.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Trim(c.in, c.set), c.want);
  }
}

TEST(Split, AllPiecesOrTheNonEmptyOnes) {
  struct {
    std::string_view in, sep;
    Views all, non_empty;
  } cases[] = {
      {"", ",", {""}, {}},
      {"a", ",", {"a"}, {"a"}},
      {"a,b", ",", {"a", "b"}, {"a", "b"}},
      {",a,,b,", ",", {"", "a", "", "b", ""}, {"a", "b"}},
      {",", ",", {"", ""}, {}},
      {"::1]:80", "]:", {"::1", "80"}, {"::1", "80"}},
      {"a]:]:b", "]:", {"a", "", "b"}, {"a", "b"}},
      {"a]]:b", "]:", {"a]", "b"}, {"a]", "b"}},
      {"aaa", "aa", {"", "a"}, {"a"}},  // from the left, not overlapping
  };
  // Each row is split both ways, so the two modes are compared on one input: ",a,,b," gives five
  // pieces or two.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " by " + std::string(c.sep));
    EXPECT_EQ(Split(c.in, c.sep), c.all);
    EXPECT_EQ(Split(c.in, c.sep, Pieces::kNonEmpty), c.non_empty);
  }
  // Goes through the overload that takes a single char as separator.
  EXPECT_EQ(Split("a:b::c", ':'), (Views{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace core::text
