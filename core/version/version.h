// Dotted versions "major.minor.patch", each field 0 to 9999, with a strict
// parser (exactly three numbers), a lenient one for kernel release texts
// ("5.4.0-42-generic" -> 5.4.0) and a numeric comparison.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace core::version {

class Version {
 public:
  Version() = default;
  // A literal, taken as it is ("3.0.0"); not checked.
  explicit Version(std::string text) : text_(std::move(text)) {}

  // Replaces the value with New(text); on error the value is unchanged.
  core::MaybeError Set(std::string_view text);
  // The version's own text, unchanged.
  const std::string& String() const { return text_; }
  // The three fields zero-padded to the first of `widths` (4 when none is
  // given or it is below 1), joined by dots: 3.10.0 -> 0003.0010.0000. A
  // field wider than the width is printed whole; fields that do not parse
  // strictly print as 0.
  std::string Padded(std::initializer_list<int> widths = {}) const;

  bool operator==(const Version&) const = default;

 private:
  std::string text_;
};

// Strict: exactly three dot-separated decimal numbers (an optional sign is
// part of the number syntax), each 0 to 9999. The result is normal:
// "%d.%d.%d". Error: "invalid version string '<text>'".
[[nodiscard]] core::Result<Version> New(std::string_view text);

// Lenient: the text is cut before its first character that is neither a
// digit nor a dot, then at most its first three dot-separated parts are
// read (missing ones are 0). Error: "invalid version string '<cut text>'".
[[nodiscard]] core::Result<Version> NewGeneric(std::string_view text);

// 1 when a > b, -1 when a < b, 0 when equal; numeric, field by field, by
// comparing the default Padded forms.
int Compare(const Version& a, const Version& b);

}  // namespace core::version
