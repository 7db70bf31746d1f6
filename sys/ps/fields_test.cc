#include "sys/ps/fields.h"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text/format.h"

namespace sys::ps {
namespace {

using ::testing::ElementsAreArray;

TEST(Fields, SplitAtUnicodeWhiteSpace) {
  struct {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"a", {"a"}},
      {"  a  b\n", {"a", "b"}},
      {"a\u00a0b\u3000c\u2009d\u205fe\u0085f", {"a", "b", "c", "d", "e", "f"}},
      {"\u2000a\u200a", {"a"}},
      {"a\u200bb", {"a\u200bb"}},  // zero width space is not white space
      {"a\u180eb", {"a\u180eb"}},
      {"\xff \xfe\xc2", {"\xff", "\xfe\xc2"}},
      {"a\xc2\xa0", {"a"}},
      {"\xe3\x80 x", {"\xe3\x80", "x"}},  // a cut sequence is a field
      // Non-ASCII late in a long line, after fields were found.
      {"aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\u3000c\u00e9 d",
       {"aaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "c\u00e9", "d"}},
  };
  std::vector<std::string_view> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    internal::SplitFields(c.line, got);
    EXPECT_THAT(std::vector<std::string>(got.begin(), got.end()), ElementsAreArray(c.want));
  }
}

// Fields that start or end anywhere in or across 16-byte blocks, against a
// plain byte-by-byte reference.
TEST(Fields, AsciiSplitMatchesReference) {
  const std::string alphabet = " \t\n\v\f\r\x01\x7f~ab0";
  std::mt19937 rng(7);
  std::vector<std::string_view> got;
  for (int round = 0; round < 20000; ++round) {
    std::string line(rng() % 70, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    std::vector<std::string> want;
    std::string cur;
    for (char c : line) {
      if (std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos) {
        if (!cur.empty()) want.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) want.push_back(cur);
    internal::SplitFields(line, got);
    ASSERT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << core::text::Quote(line);
  }
}

TEST(Fields, TrimSpace) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  rchar: 5 \n", "rchar: 5"},
      {"\u3000x\u00a0", "x"},
      {"x \xa0", "x \xa0"},  // a lone continuation byte is not white space
      {"\xc2\xa0\xc2", "\xc2"},
      {"x\u2028\u2029 ", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace sys::ps
