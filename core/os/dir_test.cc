#include "core/os/dir.h"
#include "core/os/temp_dir_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace core::os {
namespace {

class DirectoryTest : public TempDirTest {
 protected:
  DirectoryTest() : TempDirTest("dir_test") {}
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directory(dir_ + "/sub");
    std::ofstream(dir_ + "/file") << "x";
    std::filesystem::create_directory_symlink("sub", dir_ + "/link");
  }
  // Every entry's name with whether IsDirectory holds for it.
  std::map<std::string, bool> List(Directory& d) {
    std::map<std::string, bool> got;
    auto err = d.ForEach([&](const DirEntry& e) { got[std::string(e.name)] = d.IsDirectory(e); });
    EXPECT_TRUE(err.ok()) << err.error().message();
    return got;
  }
};

TEST_F(DirectoryTest, ListsEntriesWithoutDotsAndTellsDirectories) {
  const std::map<std::string, bool> want = {{"file", false}, {"link", false}, {"sub", true}};
  auto d = Directory::Open(dir_);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(List(*d), want);
  // Read once: nothing is left for a second walk.
  EXPECT_TRUE(List(*d).empty());

  // Without a type from the file system the status decides, still not
  // following the link.
  for (const auto& [name, is_dir] : want) {
    EXPECT_EQ(d->IsDirectory(DirEntry{name, DT_UNKNOWN}), is_dir) << name;
  }
  // The descriptor serves calls relative to the directory.
  struct stat st {};
  EXPECT_EQ(::fstatat(d->fd(), "file", &st, 0), 0);

  int raw = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  auto from_fd = Directory::FromFd(UniqueFd(raw), dir_);
  ASSERT_TRUE(from_fd.ok()) << from_fd.error().message();
  Directory moved = std::move(from_fd).value();
  EXPECT_EQ(List(moved), want);
}

TEST_F(DirectoryTest, ErrorsNameTheCallAndThePath) {
  auto missing = Directory::Open(dir_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");

  auto file = Directory::Open(dir_ + "/file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "open " + dir_ + "/file: not a directory");

  int raw = ::open((dir_ + "/file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  auto not_dir = Directory::FromFd(UniqueFd(raw), "the file");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message(), "fdopendir the file: not a directory");
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed on failure too
}

}  // namespace
}  // namespace core::os
