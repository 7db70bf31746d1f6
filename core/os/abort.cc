/*
 * Prints a length-bounded message, which needs no terminating null, to stderr and aborts.
 */
#include "core/os/abort.h"

#include <cstdio>
#include <cstdlib>

namespace core::os {

void PrintAndAbort(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace core::os
