// Error values for failed system calls on a path, in the form
// "<op> <path>: <reason>", e.g. "open /proc/42/io: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace core::os {

// The system's text for an errno value, with a lower-case first letter so
// that it reads as the tail of a sentence ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>".
core::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace core::os
