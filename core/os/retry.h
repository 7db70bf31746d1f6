// Retrying system calls that a signal interrupts. Every call that can fail
// with EINTR and is worth trying again goes through RetryOnEintr, so that no
// call site writes its own loop. close(2) is the exception: the descriptor
// is released even when it reports EINTR, and a second close could close a
// descriptor another thread has just been given (see UniqueFd).
#pragma once

#include <cerrno>

namespace core::os {

// Calls `call()` again for as long as it fails with EINTR (a negative
// result with errno EINTR) and returns its first other result; on failure
// errno holds the reason.
//
//   ssize_t n = RetryOnEintr([&] { return ::read(fd, buf, size); });
template <class Call>
auto RetryOnEintr(const Call& call) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace core::os
