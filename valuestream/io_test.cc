#include "valuestream/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include <thread>

namespace valuestream {
namespace {

// Holds a pipe, read end at index 0 and write end at index 1. A descriptor set to -1 is already
// closed, and TearDown passes over it.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeTest, LargeMessageGoesOutWholeThroughShortWrites) {
  // Far more than a pipe holds: write(2) returns short counts.
  std::string message(3 << 20, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  std::string received;
  // Needs its own thread: the pipe fills long before 3 MiB are written, and the sink would block
  // forever.
  std::thread reader([&] {
    FdSource src(fds_[0]);
    char buf[10000];
    for (;;) {
      auto n = src.Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      received.append(buf, *n);
    }
  });
  FdSink sink(fds_[1]);
  EXPECT_EQ(sink.Write(message), core::Ok());
  // Comes before the join because the reader stops only at end of input.
  CloseWriteEnd();
  reader.join();
  EXPECT_EQ(received, message);
}

TEST_F(PipeTest, NonBlockingEndsWaitInsteadOfFailing) {
  // Both ends non-blocking and a small pipe: the reader finds it empty
  // before the first byte arrives, the writer finds it full many times.
  for (int fd : fds_) ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_GT(::fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  std::string message(1 << 20, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 13);
  std::optional<core::MaybeError> wrote;
  std::thread writer([&] {
    // Gives the reader time to meet the empty pipe and wait in poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FdSink sink(fds_[1]);
    wrote = sink.Write(message);
    CloseWriteEnd();
  });
  // Should the reader give up, the writer ends with EPIPE, not the signal.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  FdSource src(fds_[0]);
  std::string received;
  char buf[1000];
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n.ok()) {
      // Closing the read end releases a writer waiting on a full pipe, so the join below returns.
      ADD_FAILURE() << n.error().message();
      ::close(fds_[0]);
      fds_[0] = -1;
      break;
    }
    if (*n == 0) break;
    received.append(buf, *n);
    // A slow reader at first, so that the writer meets a full pipe.
    if (received.size() < 64 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  writer.join();
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(wrote->ok()) << (*wrote).error().message();
  EXPECT_EQ(received.size(), message.size());
  // Avoids printing a megabyte when the contents differ.
  EXPECT_TRUE(received == message);
}

TEST_F(PipeTest, SourceServesSmallReadsFromItsBuffer) {
  ASSERT_EQ(::write(fds_[1], "abcdef", 6), 6);
  CloseWriteEnd();
  // With a four-byte buffer, asking for 1 reads abcd and returns a; 2 returns bc; 100 returns only
  // d, the rest of the buffer; 5 goes straight to the descriptor and returns ef.
  FdSource src(fds_[0], 4);
  char c[128];
  std::string got;
  for (size_t want : {size_t{1}, size_t{2}, size_t{100}, size_t{5}}) {
    auto n = src.Read(c, want);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(c, *n);
  }
  EXPECT_EQ(got, "abcdef");
  auto end = src.Read(c, 1);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST_F(PipeTest, AWatchedDescriptorIsServedWhileAReadWaits) {
  int watched[2];
  ASSERT_EQ(::pipe(watched), 0);
  FdSource src(fds_[0]);
  std::string taken;
  src.Watch(watched[0], [&] {
    char c[16];
    ssize_t n = ::read(watched[0], c, sizeof c);
    if (n > 0) taken.append(c, static_cast<size_t>(n));
    // The input comes only once the watched descriptor was served.
    if (taken == "late") {
      ASSERT_EQ(::write(fds_[1], "in", 2), 2);
    }
  });
  ASSERT_EQ(::write(watched[1], "late", 4), 4);
  char buf[8];
  auto n = src.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "in");
  EXPECT_EQ(taken, "late");
  ::close(watched[0]);
  ::close(watched[1]);
}

TEST_F(PipeTest, ErrorsNameTheDescriptor) {
  FdSource bad(-1);
  char c;
  auto r = bad.Read(&c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read fd -1: Bad file descriptor");

  // SIGPIPE would end the process before write could report EPIPE.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  ::close(fds_[0]);
  fds_[0] = -1;
  FdSink sink(fds_[1]);
  auto err = sink.Write("x");
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.error().message(), "write fd " + std::to_string(fds_[1]) + ": Broken pipe");
}

TEST(StringSourceTest, HonoursItsReadLimit) {
  StringSource src("hello", 2);
  char buf[8];
  auto n = src.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "he");
  EXPECT_EQ(src.remaining(), 3u);
}

}  // namespace
}  // namespace valuestream
