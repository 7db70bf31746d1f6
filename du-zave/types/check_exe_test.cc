/*
 * Checks the permission test against a real file in a temporary directory, changing its mode with
 * chmod and comparing complete error messages. Each test gets a fresh file from the fixture.
 */
#include "du-zave/types/check_exe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace du_zave::types {
namespace {

class CheckExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("check-exe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "helper").string();
    // The temporary stream closes at the end of the statement, so the file exists before a test
    // changes its mode.
    std::ofstream(file_) << "x";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(CheckExeTest, OnlyTheNineLowBitsCount) {
  struct {
    mode_t mode;
    std::string error;  // empty: accepted
  } cases[] = {
      {0500, ""},
      {04500, ""},
      {02500, ""},
      {0700, R"(File permissions for "PATH" are "rwx------" and expected "r-x------")"},
      {0555, R"(File permissions for "PATH" are "r-xr-xr-x" and expected "r-x------")"},
      {0400, R"(File permissions for "PATH" are "r--------" and expected "r-x------")"},
      {0000, R"(File permissions for "PATH" are "---------" and expected "r-x------")"},
  };
  // Modes 04500 and 02500 pass because their set-id bits lie above the nine compared. Mode 0000
  // still yields a permission error and not a stat error, since stat needs no permission on the
  // file itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    auto err = CheckExePermissions(file_);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.error().message();
    } else {
      ASSERT_TRUE(err.failed());
      std::string want = c.error;
      // The real path is known only at run time, so it replaces the marker here.
      want.replace(want.find("PATH"), 4, file_);
      EXPECT_EQ(err.error().message(), want);
    }
  }
}

TEST_F(CheckExeTest, FollowsSymbolicLinks) {
  ASSERT_EQ(::chmod(file_.c_str(), 0500), 0);
  std::string link = (dir_ / "link").string();
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(CheckExePermissions(link).ok());
  // Changing only the target must change the verdict on the link, which shows that the target's
  // mode is the one read.
  ASSERT_EQ(::chmod(file_.c_str(), 0755), 0);
  ASSERT_TRUE(CheckExePermissions(link).failed());
}

TEST_F(CheckExeTest, MissingFile) {
  std::string missing = (dir_ / "no such").string();
  auto err = CheckExePermissions(missing);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().message(), "Could not stat() file \"" + missing + "\": stat " + missing +
                                       ": no such file or directory");
}

}  // namespace
}  // namespace du_zave::types
