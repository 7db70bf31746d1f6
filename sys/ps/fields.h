// Text helpers of the package: Unicode white space, splitting a line into
// fields at it, and trimming it. The socket table reader splits its rows
// with them; the host name and the I/O counter lines are trimmed with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sys::ps::internal {

// White space as Unicode defines it: the ASCII spaces \t \n \v \f \r and
// blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsSpaceRune(int32_t r);
// Splits `line` at runs of white space into `out` (cleared first); leading
// and trailing white space give no empty fields. Bytes that are not valid
// UTF-8 are field bytes.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);
// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

// The splitter behind SplitFields, for readers that keep fields as numbers:
// writes each field of `line` as two numbers, its offset in the line and
// its length, to `out`, which has room for line.size() + 2 numbers (a line
// of n bytes has at most (n + 1) / 2 fields), and returns the number of
// fields. ASCII lines go sixteen bytes at a time.
// REQUIRES: kLinePadding readable bytes follow the line.
inline constexpr size_t kLinePadding = 16;
size_t SplitSpans(std::string_view line, uint32_t* out);

}  // namespace sys::ps::internal
