#include "core/os/readlink.h"
#include "core/os/temp_dir_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/os/file.h"

namespace core::os {
namespace {

class ReadlinkTest : public TempDirTest {
 protected:
  ReadlinkTest() : TempDirTest("readlink_test") {}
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

// One buffer across reads, relative to a directory: a short target after a
// long one comes back without the long one's tail, and after a failed read
// (errno set) the next one works again.
TEST_F(ReadlinkTest, LinkBufferReadsOneLinkAfterAnother) {
  const std::string long_target(1000, 'l');
  ASSERT_EQ(::symlink(long_target.c_str(), (dir_ + "/long").c_str()), 0);
  ASSERT_EQ(::symlink("socket:[23941]", (dir_ + "/short").c_str()), 0);
  int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  UniqueFd owned(dir);
  LinkBuffer buf;
  struct Step {
    const char* name;
    std::optional<std::string> want;  // none: the read fails with ENOENT
  };
  const Step steps[] = {{"short", "socket:[23941]"},
                        {"long", long_target},
                        {"short", "socket:[23941]"},
                        {"missing", std::nullopt},
                        {"short", "socket:[23941]"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    errno = 0;
    std::optional<std::string_view> got = buf.ReadAt(dir, s.name);
    ASSERT_EQ(got.has_value(), s.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *s.want);
    } else {
      EXPECT_EQ(errno, ENOENT);
    }
  }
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
