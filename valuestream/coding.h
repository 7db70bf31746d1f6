// Primitive encodings of the value stream. Put* appends to a buffer; Get*
// parses from the front of `in` and advances it past what was read. A Get*
// that fails leaves `in` unspecified and returns the error text of the
// stream reader ("EOF" when `in` is empty).
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace valuestream {

// Unsigned integer: one byte below 128, otherwise the negated byte count
// (1..8) followed by the value big-endian without leading zero bytes.
void PutUint(std::string* dst, uint64_t v);
// Signed integer: shifted left one bit, complemented when negative, with the
// low bit saying so; then as an unsigned integer.
void PutInt(std::string* dst, int64_t v);
// Float: the IEEE 754 bits byte-reversed, as an unsigned integer.
void PutFloat(std::string* dst, double v);
void PutComplex(std::string* dst, std::complex<double> v);
// Byte string or text: byte count, then the bytes.
void PutBytes(std::string* dst, std::string_view bytes);

// The unsigned integer that carries `v` (byte-reversed IEEE bits), and back.
uint64_t FloatBits(double v);
double FloatFromBits(uint64_t bits);
// The signed/unsigned mapping of PutInt, on its own.
uint64_t IntToUint(int64_t v);
int64_t UintToInt(uint64_t u);

// Errors: "EOF", "encoded unsigned integer out of range" (a count byte
// announcing more than 8 bytes), "invalid uint data length %d: exceeds input
// size %d".
[[nodiscard]] core::MaybeError GetUint(std::string_view* in, uint64_t* v);
[[nodiscard]] core::MaybeError GetInt(std::string_view* in, int64_t* v);
[[nodiscard]] core::MaybeError GetFloat(std::string_view* in, double* v);
[[nodiscard]] core::MaybeError GetComplex(std::string_view* in, std::complex<double>* v);

}  // namespace valuestream
