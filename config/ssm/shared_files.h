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
#include <vector>

#include "core/error/error.h"

namespace config::ssm {

using IniSection = std::map<std::string, std::string>;
using IniSections = std::map<std::string, IniSection>;

// Parses a shared file as the SDKs' INI reader does. Section names are kept
// as written between "[" and the last "]"; the first "=" or ":" of a line
// separates its key from its value; keys are lower-cased, keys and values
// trimmed. Lines starting with "#" or ";" are comments. An indented line
// under a key with an empty value is a nested setting ("s3 =" /
// "  max_concurrency = 4"); those are kept as "parent.child". `order`, when
// given, receives the section names in the order of the file.
// Fails on a setting before the first section, an unterminated section
// header, a line that is none of the above, and a section or a key (within
// its section) that appears twice.
core::Result<IniSections> ParseIni(std::string_view content, std::string_view file_name,
                                   std::vector<std::string>* order = nullptr);

// Parses the shared config file (ParseIni), with its sections under the
// names the profiles are looked up by: "[profile  p]" and "[profile \"p\"]"
// become "profile p" (likewise "sso-session" and "services" sections), and
// "[default]" becomes "profile default". A header of such a kind that is not
// two words is dropped. When two sections come to the same name, the later
// one in the file replaces the earlier one whole.
core::Result<IniSections> ParseConfigFile(std::string_view content, std::string_view file_name);

// Reads a whole file that a setting names. A missing file is not an error
// (nullopt); any other failure is, among them a FIFO, a device or a
// directory in its place (see core::os::OpenRegular: the open never blocks).
core::Result<std::optional<std::string>> ReadOptionalFile(const std::string& path);

}  // namespace config::ssm
