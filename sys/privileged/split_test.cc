#include "sys/privileged/split.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace sys::privileged {
namespace {

// Runs `body` in a child and returns its exit status: descriptors closed
// there are not the test runner's.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(CloseFromByListing, ClosesEveryDescriptorFromTheLowestUpAndNoOther) {
  const int status = InChild([] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 10;
    const int low = ::open("/dev/null", O_RDONLY);
    // A descriptor far above the others, as an agent may leak one.
    const int high = ::dup2(sv[0], 900);
    if (low < 0 || high != 900) return 11;
    const int keep = ::dup(low);  // below the lowest closed
    if (keep < 0) return 12;
    if (internal::CloseFromByListing(keep + 1) != 0) return 13;
    if (!IsOpen(keep)) return 15;
    for (int fd = keep + 1; fd <= 1024; ++fd) {
      if (IsOpen(fd)) return 16;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(CloseFromByListing, LeavesTheStandardDescriptors) {
  const int status = InChild([] {
    // All three open, whatever the runner gave.
    for (int fd = 0; fd <= 2; ++fd) {
      if (!IsOpen(fd) && ::open("/dev/null", O_RDONLY) != fd) return 10;
    }
    const int a = ::open("/dev/null", O_RDONLY);
    if (a < 3) return 11;
    if (internal::CloseFromByListing(3) != 0) return 12;
    if (IsOpen(a)) return 13;
    return IsOpen(0) && IsOpen(1) && IsOpen(2) ? 0 : 14;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace sys::privileged
