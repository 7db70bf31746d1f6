/*
 * Checks both parsers, the padded form and the comparison, mostly through tables of input and
 * expected text. The first test follows the whole path from a release text through NewGeneric and
 * Padded to Compare; the later ones take up error messages, normal forms, Set and unchecked
 * literals. Parsed results are asserted before they are read, so a failing row ends its test there
 * instead of reading a value or an error that is not present.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

namespace core::version {
namespace {

// The kernel-release decision: NewGeneric of the release, then Compare with
// the literal 3.0.0.
TEST(Version, KernelReleaseDecision) {
  struct {
    const char* release;
    const char* generic;
    const char* padded;
    int cmp;
  } cases[] = {
      {"5.4.0-42-generic", "5.4.0", "0005.0004.0000", 1},
      {"3.10.0-1160.el7.x86_64", "3.10.0", "0003.0010.0000", 1},
      {"3.0.0", "3.0.0", "0003.0000.0000", 0},
      {"2.6.32-754.el6.x86_64", "2.6.32", "0002.0006.0032", -1},
      {"4.9", "4.9.0", "0004.0009.0000", 1},
      {"4.14.173.1", "4.14.173", "0004.0014.0173", 1},
      {"5.15.0-91-generic", "5.15.0", "0005.0015.0000", 1},
      {"6", "6.0.0", "0006.0000.0000", 1},
      {"1.2.3.4", "1.2.3", "0001.0002.0003", -1},
      {"9999.9999.9999", "9999.9999.9999", "9999.9999.9999", 1},
      {"007.08.9", "7.8.9", "0007.0008.0009", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto v = NewGeneric(c.release);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->String(), c.generic);
    EXPECT_EQ(v->Padded(), c.padded);
    EXPECT_EQ(Compare(*v, Version("3.0.0")), c.cmp);
    // Swapping the operands must flip the sign, and the equal row stays 0 both ways.
    EXPECT_EQ(Compare(Version("3.0.0"), *v), -c.cmp);
  }
}

TEST(Version, Errors) {
  // The rows with a leading sign show where the parsers part: ParseField strips one sign, so New
  // still refuses "+-1", while NewGeneric cuts at the sign and quotes an empty text. 4294967296 is
  // 2^32, which would wrap to 0 in 32 bits, so its row proves that the range is checked before the
  // value is narrowed.
  struct {
    const char* text;
    const char* strict;   // error of New, or nullptr when it parses
    const char* generic;  // error of NewGeneric, or nullptr when it parses
  } cases[] = {
      {"6", "invalid version string '6'", nullptr},
      {"1.2.3.4", "invalid version string '1.2.3.4'", nullptr},
      {"1.2", "invalid version string '1.2'", nullptr},
      {"10000.1.1", "invalid version string '10000.1.1'", "invalid version string '10000.1.1'"},
      {"1.2.10000", "invalid version string '1.2.10000'", "invalid version string '1.2.10000'"},
      {"", "invalid version string ''", "invalid version string ''"},
      {"abc", "invalid version string 'abc'", "invalid version string ''"},
      {"5..1", "invalid version string '5..1'", "invalid version string '5..1'"},
      {".5.1", "invalid version string '.5.1'", "invalid version string '.5.1'"},
      {"5.", "invalid version string '5.'", "invalid version string '5.'"},
      // The generic message quotes the cut text, not the whole input.
      {"5..1-rc1", "invalid version string '5..1-rc1'", "invalid version string '5..1'"},
      {"1.2.3-rc1", "invalid version string '1.2.3-rc1'", nullptr},
      {"1.2. 3", "invalid version string '1.2. 3'", "invalid version string '1.2.'"},
      {"+-1.2.3", "invalid version string '+-1.2.3'", "invalid version string ''"},
      {"++1.2.3", "invalid version string '++1.2.3'", "invalid version string ''"},
      {"-1.2.3", "invalid version string '-1.2.3'", "invalid version string ''"},
      {"+.2.3", "invalid version string '+.2.3'", "invalid version string ''"},
      {"4294967296.0.0", "invalid version string '4294967296.0.0'",
       "invalid version string '4294967296.0.0'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = New(c.text);
    if (c.strict) {
      // Streamed text is evaluated only when the assertion fails, which is when a value exists to
      // print.
      ASSERT_FALSE(strict.ok()) << strict->String();
      EXPECT_EQ(strict.error().message(), c.strict);
    } else {
      EXPECT_TRUE(strict.ok());
    }
    auto generic = NewGeneric(c.text);
    if (c.generic) {
      ASSERT_FALSE(generic.ok()) << generic->String();
      EXPECT_EQ(generic.error().message(), c.generic);
    } else {
      EXPECT_TRUE(generic.ok()) << generic.error().message();
    }
  }
}

// "-0.1.2" passes because a minus sign is refused only before a non-zero number; the sign and
// leading zeros are gone from the result, which is rebuilt from the integers.
TEST(Version, StrictAcceptsSignsAndNormalises) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"1.2.3", "1.2.3"},       {"+1.2.3", "1.2.3"}, {"-0.1.2", "0.1.2"},
      {"01.002.0003", "1.2.3"}, {"0.0.0", "0.0.0"},  {"9999.9999.9999", "9999.9999.9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = New(c.text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->String(), c.want);
  }
}

TEST(Version, SetKeepsTheValueOnError) {
  Version v("3.0.0");
  // Set stores the result of New, not the argument, so the leading zero is dropped.
  EXPECT_TRUE(v.Set("01.2.3").ok());
  EXPECT_EQ(v.String(), "1.2.3");
  // Two parts fail the strict count, and the value from the successful call above must survive.
  auto err = v.Set("1.2");
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().message(), "invalid version string '1.2'");
  EXPECT_EQ(v.String(), "1.2.3");
}

TEST(Version, Padded) {
  EXPECT_EQ(Version("1.2.3").Padded({2}), "01.02.03");
  EXPECT_EQ(Version("1.234.3").Padded({2}), "01.234.03");  // wider fields whole
  // 1 is the smallest width that is honoured; it adds no zeros to one-digit fields.
  EXPECT_EQ(Version("1.2.3").Padded({1}), "1.2.3");
  EXPECT_EQ(Version("1.2.3").Padded({0}), "0001.0002.0003");  // below 1: default
  EXPECT_EQ(Version("1.2.3").Padded({-2}), "0001.0002.0003");
  EXPECT_EQ(Version("1.2.3").Padded({3, 9}), "001.002.003");  // only the first counts
  // Literals that do not parse strictly: fields before the bad one count.
  EXPECT_EQ(Version("1.x.3").Padded(), "0001.0000.0000");
  // The third part is "0-42", which is no number, so the patch field keeps its initial 0.
  EXPECT_EQ(Version("5.4.0-42").Padded(), "0005.0004.0000");
  // The part count is checked before a field is read, so 1 and 2 are lost as well, unlike the 1 in
  // "1.x.3".
  EXPECT_EQ(Version("1.2").Padded(), "0000.0000.0000");
  EXPECT_EQ(Version("").Padded(), "0000.0000.0000");
}

TEST(Version, CompareIsNumeric) {
  EXPECT_EQ(Compare(Version("3.10.0"), Version("3.9.0")), 1);
  EXPECT_EQ(Compare(Version("3.9.0"), Version("3.10.0")), -1);
  // As plain text "10" sorts before "9"; padding makes it "0010" against "0009", and the major
  // field decides before 99 is reached.
  EXPECT_EQ(Compare(Version("10.0.0"), Version("9.99.99")), 1);
  EXPECT_EQ(Compare(Version("1.2.3"), Version("1.2.3")), 0);
  EXPECT_EQ(Compare(Version("1.2.3"), Version("1.2.4")), -1);
  // Invalid literals compare as the fields that parse.
  EXPECT_EQ(Compare(Version("junk"), Version("0.0.0")), 0);
}

}  // namespace
}  // namespace core::version
