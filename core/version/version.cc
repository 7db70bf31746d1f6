/*
 * Turns version texts into three bounded integers and back into a normal text. The strict and the
 * lenient reader split the input differently but share ParseField, and both zero the fields first
 * and fill them from the left. Padded parses the stored text again on each call and ignores
 * errors. Compare orders versions by those padded strings, so it relies on both the field limit
 * and the default width.
 */
#include "core/version/version.h"

#include <array>
#include <cstdint>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/format.h"

namespace core::version {
namespace {

using Fields = std::array<int, 3>;
// Four digits at most, to match the default width of 4 in Padded; a higher limit would break the
// string comparison in Compare.
constexpr int kMaxField = 9999;

core::Error Invalid(std::string_view text) {
  return core::Error("invalid version string '" + std::string(text) + "'");
}

// One field: a signed 32-bit decimal number (optional "+" or "-", then
// digits, nothing else) between 0 and 9999. "-0" is 0.
bool ParseField(std::string_view part, int& out) {
  bool negative = false;
  if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
    negative = part.front() == '-';
    part.remove_prefix(1);
  }
  std::optional<uint64_t> value = text::ParseDecimal(part, kMaxField);
  if (!value || (negative && *value != 0)) return false;
  out = static_cast<int>(*value);
  return true;
}

// Strict split: exactly three parts. On error, the fields before the bad
// one keep their values and the rest stay 0.
core::MaybeError toArr(std::string_view text, Fields& fields) {
  fields = {0, 0, 0};
  std::vector<std::string_view> parts = text::Split(text, '.');
  if (parts.size() != 3) return Invalid(text);
  for (size_t i = 0; i < 3; ++i) {
    if (!ParseField(parts[i], fields[i])) return Invalid(text);
  }
  return core::Ok();
}

// A sign is a stop here too, so "-1.2.3" is cut to nothing and then fails on its empty first part.
bool nonDigitOrDot(char c) { return !((c >= '0' && c <= '9') || c == '.'); }

core::MaybeError toArrGeneric(std::string_view text, Fields& fields) {
  fields = {0, 0, 0};
  size_t cut = 0;
  while (cut < text.size() && !nonDigitOrDot(text[cut])) ++cut;
  text = text.substr(0, cut);
  std::vector<std::string_view> parts = text::Split(text, '.');
  for (size_t i = 0; i < parts.size() && i < 3; ++i) {
    if (!ParseField(parts[i], fields[i])) return Invalid(text);
  }
  return core::Ok();
}

Version FromFields(const Fields& f) {
  return Version(std::to_string(f[0]) + "." + std::to_string(f[1]) + "." + std::to_string(f[2]));
}

}  // namespace

core::Result<Version> New(std::string_view text) {
  Fields f;
  RETURN_IF_ERROR(toArr(text, f));
  return FromFields(f);
}

core::Result<Version> NewGeneric(std::string_view text) {
  Fields f;
  RETURN_IF_ERROR(toArrGeneric(text, f));
  return FromFields(f);
}

core::MaybeError Version::Set(std::string_view text) {
  auto v = New(text);
  if (!v.ok()) return v.error();
  *this = std::move(v).value();
  return core::Ok();
}

std::string Version::Padded(std::initializer_list<int> widths) const {
  int width = 4;
  if (widths.size() > 0 && *widths.begin() >= 1) width = *widths.begin();
  // The doubled percent signs survive this first pass: width 4 builds "%04d.%04d.%04d", which the
  // second call fills.
  std::string format = text::Format("%%0%dd.%%0%dd.%%0%dd", width, width, width);
  Fields f;
  (void)toArr(text_, f);  // fields that do not parse stay 0
  return text::Format(format, f[0], f[1], f[2]);
}

// At equal widths text order is number order: for 3.10.0 against 3.9.0, "0010" beats "0009". A
// result of 0 does not imply ==, which compares the stored texts.
int Compare(const Version& a, const Version& b) {
  std::string pa = a.Padded();
  std::string pb = b.Padded();
  if (pa > pb) return 1;
  if (pa < pb) return -1;
  return 0;
}

}  // namespace core::version
