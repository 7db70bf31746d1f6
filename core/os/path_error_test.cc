/*
 * Checks that ErrnoText lowers only the first letter, that SystemErrnoText keeps the system's
 * form, and that PathError ends in the lowered one.
 */
#include "core/os/path_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace core::os {
namespace {

TEST(ErrnoText, LowerCaseTailAndTheSystemsOwnForm) {
  struct Case {
    int err;
    const char* lower;
    const char* system;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory", "No such file or directory"},
      {EPIPE, "broken pipe", "Broken pipe"},
      {EBADF, "bad file descriptor", "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    // Names the errno in a failure message, since one loop checks them all.
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.lower);
    EXPECT_EQ(SystemErrnoText(c.err), c.system);
  }
  EXPECT_EQ(PathError("open", "/proc/42/io", ENOENT).message(),
            "open /proc/42/io: no such file or directory");
}

}  // namespace
}  // namespace core::os
