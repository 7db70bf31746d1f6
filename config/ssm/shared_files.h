// The shared configuration and credentials files: INI-style text with
// "[section]" headers and "key = value" lines.
//
// Error texts name the file and the line number but never quote a line: a
// malformed line may hold a secret key.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace config::ssm {

using IniSection = std::map<std::string, std::string>;
using IniSections = std::map<std::string, IniSection>;

// Parses a shared file. Section names are kept as written (trimmed); keys
// are lower-cased; values are trimmed and may contain "=". Lines starting
// with "#" or ";" are comments. An indented line under a key with an empty
// value is a nested setting ("s3 =" / "  max_concurrency = 4"); those are
// kept as "parent.child". A repeated key replaces the earlier one, and a
// repeated section adds to the earlier one.
// Fails on a setting before the first section, an unterminated section
// header, and a line that is none of the above.
core::Result<IniSections> ParseIni(std::string_view content, std::string_view file_name);

// Wipes every value of `sections` (WipeText) and empties it.
void WipeSections(IniSections& sections);
void WipeSection(IniSection& section);

// Reads a whole file. A missing file is not an error (nullopt); any other
// failure, such as a directory or no permission, is.
core::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);

}  // namespace config::ssm
