// Byte-wise text helpers. Protocol names, header names, host names and the
// numbers of kernel and configuration texts are ASCII: nothing here looks
// at the locale or decodes UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::text {

// `s` with A-Z turned into a-z; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// The value of a hexadecimal digit (0-9, a-f, A-F), -1 for any other byte.
int HexDigitValue(char c);

// The value of `s` when it is one or more decimal digits 0-9 (leading zeros
// allowed; no sign, no blanks) and at most `max`; none otherwise, also when
// the value would not fit 64 bits.
std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max = UINT64_MAX);

// `s` without the bytes of `set` at its start and at its end.
std::string_view Trim(std::string_view s, std::string_view set);

// Which pieces Split returns.
enum class Pieces {
  kAll,       // as many as there are separators plus one, empty ones too
  kNonEmpty,  // only those that are not empty
};

// The pieces of `s` between the occurrences of `sep`, found from the left
// and not overlapping. With Pieces::kAll an empty `s` is one empty piece.
// REQUIRES: `sep` is not empty.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep,
                                    Pieces which = Pieces::kAll);
inline std::vector<std::string_view> Split(std::string_view s, char sep,
                                           Pieces which = Pieces::kAll) {
  return Split(s, std::string_view(&sep, 1), which);
}

}  // namespace core::text
