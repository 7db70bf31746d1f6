// Error values for failed system calls on a path, in the form
// "<op> <path>: <reason>", e.g. "open /proc/42/io: no such file or directory".
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace core::os {

// The system's text for an errno value, with a lower-case first letter so
// that it reads as the tail of a sentence ("no such file or directory").
// Every error and log text that names a system error uses this form, except
// the few below.
std::string ErrnoText(int err);

// The system's text for an errno value as strerror(3) gives it ("No such
// file or directory"). Only for the texts whose form callers already rely
// on: the value stream's "read fd N: ..." and WriteAll's "write fd N: ..." errors and
// the child runner's "cannot run ..." and its kin (core/os/child.h).
std::string SystemErrnoText(int err);

// "<op> <path>: <ErrnoText(err)>", with `err` as its code.
core::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace core::os
