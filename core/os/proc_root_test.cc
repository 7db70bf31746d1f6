/*
 * Checks how PidPath joins root, pid and rest, with the pid printed in its own type.
 */
#include "core/os/proc_root.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace core::os {
namespace {

TEST(PidPath, RootPidInItsOwnTypeAndRest) {
  EXPECT_EQ(PidPath(uint64_t{42}, "/ns/net"), "/proc/42/ns/net");
  EXPECT_EQ(PidPath(UINT64_MAX, "/fd/"), "/proc/18446744073709551615/fd/");
  EXPECT_EQ(PidPath(int64_t{-1}, "/io"), "/proc/-1/io");
  SetProcRoot("/fixture");
  EXPECT_EQ(PidPath(7u, ""), "/fixture/7");
  // The root is process-wide, so it must go back for later tests.
  SetProcRoot("/proc");
}

}  // namespace
}  // namespace core::os
