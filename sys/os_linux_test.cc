/*
 * Points the proc root at fixture directories to pin down how the release text is cut and how a
 * failed open is reported, then reads the running kernel's own.
 */
#include "sys/os_linux.h"

#include <gtest/gtest.h>

#include "core/os/proc_root.h"

namespace sys {
namespace {

class OsReleaseTest : public ::testing::Test {
 protected:
  // The root is process-wide, so a fixture directory left in place would leak into the next test,
  // RealKernel included.
  void TearDown() override { core::os::SetProcRoot("/proc"); }
};

TEST_F(OsReleaseTest, CutsAtTheFirstLineFeedOnly) {
  core::os::SetProcRoot(ZR_TESTDATA_DIR "/proc-release");
  auto r = GetOsRelease();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "5.15.0-91-generic");

  // No trimming beyond the line feed; later lines are ignored.
  core::os::SetProcRoot(ZR_TESTDATA_DIR "/proc-release-twolines");
  r = GetOsRelease();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The leading blank and the inner one both survive.
  EXPECT_EQ(*r, " 6.1.0 rc");

  core::os::SetProcRoot(ZR_TESTDATA_DIR "/proc-release-nolf");
  r = GetOsRelease();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "4.9");
}

TEST_F(OsReleaseTest, MissingFileIsTheOpenError) {
  core::os::SetProcRoot(ZR_TESTDATA_DIR "/no-such-root");
  auto r = GetOsRelease();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " ZR_TESTDATA_DIR
                                 "/no-such-root/sys/kernel/osrelease: no such file or directory");
}

// The text varies by machine, so only its shape is checked.
TEST_F(OsReleaseTest, RealKernel) {
  auto r = GetOsRelease();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->empty());
  EXPECT_EQ(r->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace sys
