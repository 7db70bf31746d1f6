#include "valuestream/io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/retry.h"
#include "core/text/format.h"

namespace valuestream {
namespace {

// Waits until `fd` is ready for `events` (or hung up, or in error: the
// next read or write tells which), for a descriptor that is non-blocking.
// Fails only when poll(2) itself does; `errno` then holds its reason.
bool WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  return core::os::RetryOnEintr([&] { return ::poll(&p, 1, -1); }) >= 0;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

core::MaybeError FdSink::Write(std::string_view message) {
  for (;;) {
    size_t written = 0;
    core::MaybeError out = core::os::WriteAll(fd_, message, &written);
    if (out.ok()) return core::Ok();
    message.remove_prefix(written);
    if (!WouldBlock(out.error().code())) return out;
    if (WaitReady(fd_, POLLOUT)) continue;
    int err = errno;  // poll's
    return core::Error(core::text::Format("write fd %d: %s", fd_, core::os::SystemErrnoText(err)),
                       err);
  }
}

core::MaybeError StringSink::Write(std::string_view message) {
  writes_.emplace_back(message);
  return core::Ok();
}

std::string StringSink::data() const {
  std::string all;
  for (const std::string& w : writes_) all += w;
  return all;
}

FdSource::FdSource(int fd, size_t buffer_size)
    : fd_(fd), buf_(std::max<size_t>(buffer_size, 1), '\0') {}

bool FdSource::WaitInput() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
    if (core::os::RetryOnEintr([&] { return ::poll(p, 2, -1); }) < 0) return false;
    if (p[1].revents != 0) watchReady_();
    if (p[0].revents != 0) return true;
  }
}

core::Result<size_t> FdSource::Read(char* dst, size_t n) {
  if (begin_ == end_) {
    if (watchFd_ >= 0 && !WaitInput()) {
      return core::Error(
          core::text::Format("read fd %d: %s", fd_, core::os::SystemErrnoText(errno)));
    }
    // A large request bypasses the buffer; a small one refills it with
    // whatever one read(2) returns.
    bool direct = n >= buf_.size();
    for (;;) {
      ssize_t got = core::os::RetryOnEintr(
          [&] { return direct ? ::read(fd_, dst, n) : ::read(fd_, buf_.data(), buf_.size()); });
      if (got < 0) {
        if (WouldBlock(errno) && WaitReady(fd_, POLLIN)) continue;
        return core::Error(
            core::text::Format("read fd %d: %s", fd_, core::os::SystemErrnoText(errno)));
      }
      if (direct || got == 0) return static_cast<size_t>(got);
      begin_ = 0;
      end_ = static_cast<size_t>(got);
      break;
    }
  }
  size_t k = std::min(n, end_ - begin_);
  std::memcpy(dst, buf_.data() + begin_, k);
  begin_ += k;
  return k;
}

core::Result<size_t> StringSource::Read(char* dst, size_t n) {
  size_t k = std::min({n, max_read_, data_.size() - pos_});
  std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace valuestream
