/*
 * Runs the abort in a death test and matches its stderr output from start to end.
 */
#include "core/os/abort.h"

#include <gtest/gtest.h>

namespace core::os {
namespace {

TEST(PrintAndAbortDeathTest, WritesTheLineThenAborts) {
  EXPECT_DEATH(PrintAndAbort("valuestream: bad type"), "^valuestream: bad type\n$");
}

}  // namespace
}  // namespace core::os
