#include "core/os/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace core::os {
namespace {

TEST(ReadFile, WholeContentAndErrors) {
  auto dir = std::filesystem::temp_directory_path() / ("file-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  std::string big(100000, 'x');
  big += std::string("\0tail", 5);
  std::ofstream(path, std::ios::binary) << big;

  auto content = ReadFile(path);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, big);

  auto missing = ReadFile((dir / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none").string() +
                                           ": no such file or directory");
  // A directory opens but does not read.
  auto d = ReadFile(dir.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

TEST(UniqueFd, ClosesOnceAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
}

}  // namespace
}  // namespace core::os
