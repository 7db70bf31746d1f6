// Descriptors and whole-file reads. Every file opened here is closed on
// every path: the descriptor is owned by a UniqueFd.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace core::os {

// Owns one descriptor; closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens `path` read-only (close-on-exec). The error is "open <path>: <reason>",
// its code the system error.
core::Result<UniqueFd> OpenRead(const std::string& path);

// Opens `path` as OpenRead does, but for a file that a setting names: the
// open does not block on a FIFO or a device (O_NONBLOCK, cleared again
// afterwards), and anything but a regular file is refused with "<path> is
// not a regular file" (code EINVAL).
core::Result<UniqueFd> OpenRegular(const std::string& path);

// Appends everything left in `fd` to `out`, retrying interrupted reads. The
// error is "read <path>: <reason>" (`path` only names the file in it), its
// code the system error.
core::MaybeError ReadAll(int fd, std::string_view path, std::string* out);

// One read of up to `size` bytes into `buf`, retrying interrupted reads:
// the bytes read, 0 at end of file, or -1 with errno set.
ssize_t ReadSome(int fd, void* buf, size_t size);

// Writes all of `data` to `fd`, retrying interrupted writes. Stops at the
// first write that fails for another reason: the error is "write fd <fd>:
// <reason>" (SystemErrnoText), its code the system error. `written`, when given, receives the
// bytes written, all of them on success.
core::MaybeError WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// The whole content of the file at `path`.
core::Result<std::string> ReadFile(const std::string& path);

}  // namespace core::os
