/*
 * Checks the variable-length encoding of integers, floats and complex numbers against exact bytes,
 * then that decoding gives the value back. The Put functions append to a string; the Get functions
 * take bytes off the front of a view, so an empty view afterwards proves that nothing was left
 * over. Later tests cut or damage the input and expect an error.
 */
#include "valuestream/coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "valuestream/test_records.h"

namespace valuestream {
namespace {

using testing::H;

// Values up to 127 are their own single byte. Larger ones start with the negated length, then the
// bytes big-endian without leading zeros: 256 needs two, so FE (-2), 01, 00.
TEST(CodingTest, UnsignedIntegers) {
  struct {
    uint64_t v;
    std::string bytes;
  } cases[] = {
      {0, H("00")},
      {7, H("07")},
      {127, H("7F")},
      {128, H("FF 80")},
      {255, H("FF FF")},
      {256, H("FE 01 00")},
      {65535, H("FE FF FF")},
      {65536, H("FD 01 00 00")},
      {UINT64_MAX, H("F8 FF FF FF FF FF FF FF FF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    std::string out;
    PutUint(&out, c.v);
    EXPECT_EQ(out, c.bytes);
    std::string_view in = out;
    // Starting at 1 keeps the zero case from passing when nothing is stored.
    uint64_t back = 1;
    ASSERT_EQ(GetUint(&in, &back), core::Ok());
    EXPECT_EQ(back, c.v);
    EXPECT_TRUE(in.empty());
  }
}

// The sign sits in the lowest bit, with negative values complemented first: 65 becomes 130 (FF
// 82), while -65 becomes 64 * 2 + 1 = 129 (FF 81).
TEST(CodingTest, SignedIntegers) {
  struct {
    int64_t v;
    std::string bytes;
  } cases[] = {
      {0, H("00")},
      {1, H("02")},
      {-1, H("01")},
      {64, H("FF 80")},
      {-64, H("7F")},
      {65, H("FF 82")},
      {-65, H("FF 81")},
      {-129, H("FE 01 01")},
      {1234, H("FE 09 A4")},
      {INT64_MAX, H("F8 FF FF FF FF FF FF FF FE")},
      {INT64_MIN, H("F8 FF FF FF FF FF FF FF FF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    std::string out;
    PutInt(&out, c.v);
    EXPECT_EQ(out, c.bytes);
    std::string_view in = out;
    int64_t back = 1;
    ASSERT_EQ(GetInt(&in, &back), core::Ok());
    EXPECT_EQ(back, c.v);
  }
}

// A double's bytes are reversed before it is sent as an unsigned integer, so its trailing zeros
// cost nothing: 17.0 is 0x4031000000000000, reversed 0x3140.
TEST(CodingTest, FloatsAndComplexNumbers) {
  std::string out;
  PutFloat(&out, 17.0);
  EXPECT_EQ(out, H("FE 31 40"));
  out.clear();
  PutFloat(&out, 0.0);
  EXPECT_EQ(out, H("00"));
  out.clear();
  PutComplex(&out, {17.0, -2.0});
  EXPECT_EQ(out, H("FE 31 40 FF C0"));
  std::string_view in = out;
  std::complex<double> c;
  ASSERT_EQ(GetComplex(&in, &c), core::Ok());
  EXPECT_EQ(c, std::complex<double>(17.0, -2.0));

  for (double d : {1.5, -0.0, 1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::denorm_min()}) {
    std::string enc;
    PutFloat(&enc, d);
    std::string_view view = enc;
    double back = 0;
    ASSERT_EQ(GetFloat(&view, &back), core::Ok());
    // Compares bits because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(FloatBits(back), FloatBits(d));
  }
}

TEST(CodingTest, EveryPowerOfTwoRoundTripsAndEveryCutFails) {
  for (int shift = 0; shift < 64; ++shift) {
    for (uint64_t v :
         {(uint64_t{1} << shift) - 1, uint64_t{1} << shift, (uint64_t{1} << shift) + 1}) {
      std::string enc;
      PutUint(&enc, v);
      // Negating as unsigned wraps instead of overflowing; 2^63 becomes INT64_MIN.
      PutInt(&enc, static_cast<int64_t>(0 - v));
      std::string_view in = enc;
      uint64_t u;
      int64_t i;
      ASSERT_EQ(GetUint(&in, &u), core::Ok());
      ASSERT_EQ(GetInt(&in, &i), core::Ok());
      EXPECT_EQ(u, v);
      EXPECT_EQ(i, static_cast<int64_t>(0 - v));
      EXPECT_TRUE(in.empty());

      std::string one;
      PutUint(&one, v);
      for (size_t cut = 0; cut < one.size(); ++cut) {
        std::string_view part(one.data(), cut);
        EXPECT_TRUE(GetUint(&part, &u).failed()) << v << " cut at " << cut;
      }
    }
  }
}

// The count byte is judged before the input size: 80 announces 128 bytes and F7 nine, both above
// the limit of eight, so they give the range error.
TEST(CodingTest, MalformedUnsignedIntegers) {
  struct {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {H("FF"), "invalid uint data length 1: exceeds input size 0"},
      {H("FE 01"), "invalid uint data length 2: exceeds input size 1"},
      {H("F7 00 00 00 00 00 00 00 00 00"), "encoded unsigned integer out of range"},
      {H("80"), "encoded unsigned integer out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string_view in = c.in;
    uint64_t v;
    auto err = GetUint(&in, &v);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.error().message(), c.error);
  }
}

}  // namespace
}  // namespace valuestream
