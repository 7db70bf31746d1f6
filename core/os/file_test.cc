/*
 * Checks file reading, opening, descriptor ownership and writing against real kernel objects:
 * temporary files, a FIFO, /dev/null and a pipe. The two tests that need paths work in a directory
 * named after the process id, so that runs side by side do not meet, and remove it as their last
 * step. Error messages are compared whole, which pins the operation, the path or descriptor and
 * the reason together. The write tests cover a write that signals break into and one that fails at
 * once.
 */
#include "core/os/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace core::os {
namespace {

TEST(ReadFile, WholeContentAndErrors) {
  auto dir = std::filesystem::temp_directory_path() / ("file-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f").string();
  std::string big(100000, 'x');
  // The length 5 keeps the leading zero byte; from the bare literal the string would come out
  // empty. The file is 100005 bytes long, so a reader that stops at a zero byte loses the tail.
  big += std::string("\0tail", 5);
  std::ofstream(path, std::ios::binary) << big;

  auto content = ReadFile(path);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, big);

  auto missing = ReadFile((dir / "none").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "none").string() + ": no such file or directory");
  // A directory opens but does not read.
  auto d = ReadFile(dir.string());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

// A FIFO nobody writes to would block a plain open for ever; a setting
// that names one, a directory or a device must fail at once.
TEST(OpenRegular, RefusesWhatIsNotARegularFile) {
  auto dir =
      std::filesystem::temp_directory_path() / ("regular-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "f").string(), fifo = (dir / "fifo").string();
  std::ofstream(file) << "content";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto ok = OpenRegular(file);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // Whatever flags the open itself used, the descriptor handed out must block as usual.
  EXPECT_EQ(::fcntl(ok->get(), F_GETFL) & O_NONBLOCK, 0);
  for (const std::string& path : {fifo, dir.string(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto r = OpenRegular(path);
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().message(), path + " is not a regular file");
    EXPECT_EQ(r.error().code(), EINVAL);
  }
  auto missing = OpenRegular((dir / "none").string());
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "none").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(UniqueFd, ClosesOnceAndMoves) {
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // A moved-from owner must hold nothing, or its destructor would close the number a second
    // time.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
}

TEST(WriteAll, WritesEverythingAcrossInterruptedWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  // A full pipe, so that the write blocks until the signals below break in.
  ASSERT_EQ(::fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);
  size_t filled = 0;
  const std::string block(4096, 'f');
  for (ssize_t n; (n = ::write(w.get(), block.data(), block.size())) > 0;) {
    filled += static_cast<size_t>(n);
  }
  // Blocking again: with O_NONBLOCK left on, a write to the full pipe would fail with EAGAIN
  // instead of waiting for the signals.
  ASSERT_EQ(::fcntl(w.get(), F_SETFL, 0), 0);

  struct sigaction act {
  }, old{};
  act.sa_handler = [](int) {};  // no SA_RESTART: a blocked write fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
  std::string data(300000, 'd');
  // Markers make the text uneven: 'a' at 0, 'l' at 4093, 'w' at 8186. A piece lost, repeated or
  // out of place then shows in the comparison.
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('a' + i % 26);
  // Starts as a failure, so that only a result from WriteAll can pass the check.
  core::MaybeError out = core::Error("not run");
  size_t written = 0;
  std::thread writer([&] {
    out = WriteAll(w.get(), data, &written);
    w = UniqueFd();  // the reader below sees the end however the write ended
  });
  // Nothing is read until the last signal is sent, so the pipe stays full and the signals meet a
  // writer that cannot have finished its data.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string got;
  char buf[65536];
  while (got.size() < filled + data.size()) {
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // Joining first makes the writer's results visible here and lets them be read without a race.
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(got.substr(filled), data);
}

TEST(WriteAll, ReturnsTheFailureAndWhatWasWritten) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd read_only(fd);
  // A value WriteAll would not produce here, so that the 0 below shows it was set on failure too.
  size_t written = 99;
  core::MaybeError out = WriteAll(read_only.get(), "abc", &written);
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error().code(), EBADF);
  EXPECT_EQ(out.error().message(), "write fd " + std::to_string(fd) + ": Bad file descriptor");
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(WriteAll(read_only.get(), "", &written).ok());  // nothing to write: no call
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace core::os
