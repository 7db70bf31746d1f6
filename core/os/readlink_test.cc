#include "core/os/readlink.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace core::os {
namespace {

class ReadlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/readlink_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Targets around the buffer sizes: the first read uses 128 bytes, so 127
// fits at once, while 128 and 200 need a second read with 256 bytes, and
// 256 a third with 512.
TEST_F(ReadlinkTest, ReturnsTargetsOfEveryLengthWhole) {
  for (size_t len : {1u, 127u, 128u, 129u, 200u, 255u, 256u, 1000u, 4000u}) {
    SCOPED_TRACE(len);
    std::string target(len, 'x');
    target[0] = 'a';
    target[len - 1] = 'z';
    std::string link = dir_ + "/l" + std::to_string(len);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto got = Readlink(link);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, target);
  }
}

TEST_F(ReadlinkTest, ErrorsArePathErrors) {
  std::string missing = dir_ + "/missing";
  auto got = Readlink(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "readlink " + missing + ": no such file or directory");

  got = Readlink(dir_);  // a directory is not a link
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "readlink " + dir_ + ": invalid argument");
}

TEST(Readlink, ReadsDescriptorLinksOfProc) {
  auto got = Readlink("/proc/self/cwd");
  ASSERT_TRUE(got.ok()) << got.error().message();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*got, cwd);
}

}  // namespace
}  // namespace core::os
