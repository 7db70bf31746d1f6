/*
 * Lowers, trims, splits and parses text byte by byte, without keeping state. Trim and Split return
 * views into their input, which must outlive them.
 */
#include "core/text/ascii.h"

namespace core::text {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> ParseDecimal(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without overflow; digit > max comes first so that max -
    // digit cannot wrap. With max 65535 and value 6553, digit 5 passes (limit 6553) and digit 6
    // fails (limit 6552).
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep, Pieces which) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = s.find(sep);
    std::string_view piece = s.substr(0, at);
    if (which == Pieces::kAll || !piece.empty()) pieces.push_back(piece);
    // The rest after the last separator is a piece too: "a," gives "a" and "".
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace core::text
