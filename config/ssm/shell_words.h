// Words of a text split the way a POSIX shell splits a command line:
// blanks (space, tab, line ends) separate words, single quotes keep
// everything, double quotes keep everything but \" and \\, a backslash
// outside quotes keeps the next character. There are no expansions and no
// comments. Used for a credential_process command and for the section
// headers of the shared config file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace config::ssm {

// The words of `text`. Fails with "a single quote is not closed", "a
// double quote is not closed" or "a backslash ends the text".
core::Result<std::vector<std::string>> SplitShellWords(std::string_view text);

}  // namespace config::ssm
