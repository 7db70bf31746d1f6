/*
 * Turns numbers and byte strings into compact bytes, and numbers back again. Everything rests on
 * PutUint and GetUint: signed integers and doubles are first mapped to a uint64_t, and a complex
 * number is two doubles in a row. The getters consume their view as they go, so values must be
 * read in the order they were written.
 */
#include "valuestream/coding.h"

#include <cstring>

#include "core/text/format.h"
#include "valuestream/format.h"

namespace valuestream {

void PutUint(std::string* dst, uint64_t v) {
  if (v < 0x80) {
    dst->push_back(static_cast<char>(v));
    return;
  }
  char buf[kMaxUintBytes];
  int n = 0;
  while (v != 0) {
    // Filling from the end of buf, lowest byte first, leaves the value big-endian. For 300, n ends
    // as 2 and the output is FE 01 2C, FE being -2.
    buf[kMaxUintBytes - 1 - n] = static_cast<char>(v & 0xff);
    v >>= 8;
    ++n;
  }
  dst->push_back(static_cast<char>(-n));
  dst->append(buf + kMaxUintBytes - n, static_cast<size_t>(n));
}

uint64_t IntToUint(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  // 3 becomes 6 and -3 becomes 5, so small magnitudes of either sign stay short.
  return v < 0 ? (~u << 1) | 1 : u << 1;
}

int64_t UintToInt(uint64_t u) {
  uint64_t half = u >> 1;
  return static_cast<int64_t>((u & 1) != 0 ? ~half : half);
}

void PutInt(std::string* dst, int64_t v) { PutUint(dst, IntToUint(v)); }

uint64_t FloatBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // 1.0 has the bits 3FF0000000000000, which reverse to F03F: the trailing zero bytes become
  // leading ones that PutUint drops.
  return __builtin_bswap64(bits);
}

double FloatFromBits(uint64_t bits) {
  bits = __builtin_bswap64(bits);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void PutFloat(std::string* dst, double v) { PutUint(dst, FloatBits(v)); }

void PutComplex(std::string* dst, std::complex<double> v) {
  PutFloat(dst, v.real());
  PutFloat(dst, v.imag());
}

void PutBytes(std::string* dst, std::string_view bytes) {
  PutUint(dst, bytes.size());
  dst->append(bytes);
}

core::MaybeError GetUint(std::string_view* in, uint64_t* v) {
  if (in->empty()) return core::Error("EOF");
  auto b = static_cast<uint8_t>((*in)[0]);
  in->remove_prefix(1);
  if (b < 0x80) {
    *v = b;
    return core::Ok();
  }
  // FE reads as -2 and gives n = 2, while 80 gives 128 and is refused below.
  int n = -static_cast<int>(static_cast<int8_t>(b));
  if (n > kMaxUintBytes) return core::Error("encoded unsigned integer out of range");
  if (in->size() < static_cast<size_t>(n)) {
    return core::Error(
        core::text::Format("invalid uint data length %d: exceeds input size %d", n, in->size()));
  }
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = x << 8 | static_cast<uint8_t>((*in)[static_cast<size_t>(i)]);
  in->remove_prefix(static_cast<size_t>(n));
  *v = x;
  return core::Ok();
}

core::MaybeError GetInt(std::string_view* in, int64_t* v) {
  uint64_t u;
  RETURN_IF_ERROR(GetUint(in, &u));
  *v = UintToInt(u);
  return core::Ok();
}

core::MaybeError GetFloat(std::string_view* in, double* v) {
  uint64_t u;
  RETURN_IF_ERROR(GetUint(in, &u));
  *v = FloatFromBits(u);
  return core::Ok();
}

core::MaybeError GetComplex(std::string_view* in, std::complex<double>* v) {
  double re, im;
  RETURN_IF_ERROR(GetFloat(in, &re));
  RETURN_IF_ERROR(GetFloat(in, &im));
  *v = {re, im};
  return core::Ok();
}

}  // namespace valuestream
