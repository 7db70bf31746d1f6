/*
 * Blanks the values of AWS_ variables directly in the strings that environ points to.
 */
#include "sys/privileged/environment.h"

#include <unistd.h>

#include <cstring>

namespace sys::privileged {

void wipeAwsEnvironment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* text = *entry;
    if (std::strncmp(text, "AWS_", 4) != 0) continue;
    // The name and "=" stay, and explicit_bzero is not optimized away as a dead store.
    if (char* eq = std::strchr(text, '=')) ::explicit_bzero(eq + 1, std::strlen(eq + 1));
  }
}

}  // namespace sys::privileged
