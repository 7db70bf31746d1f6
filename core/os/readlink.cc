#include "core/os/readlink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/path_error.h"
#include "core/os/retry.h"

namespace core::os {

std::optional<std::string_view> LinkBuffer::ReadAt(int dir_fd, const char* name) {
  if (size_ == 0) {
    size_ = 128;
    buf_ = std::make_unique_for_overwrite<char[]>(size_);
  }
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::readlinkat(dir_fd, name, buf_.get(), size_); });
    if (n < 0) return std::nullopt;
    // A full buffer may hold a cut target: try again with a larger one.
    if (static_cast<size_t>(n) < size_) {
      std::string_view target(buf_.get(), static_cast<size_t>(n));
      if (size_t zero = target.find('\0'); zero != std::string_view::npos) {
        target = target.substr(0, zero);
      }
      return target;
    }
    size_ *= 2;
    buf_ = std::make_unique_for_overwrite<char[]>(size_);
  }
}

core::Result<std::string> Readlink(const std::string& path) {
  LinkBuffer buf;
  std::optional<std::string_view> target = buf.ReadAt(AT_FDCWD, path.c_str());
  if (!target) return PathError("readlink", path, errno);
  // A right-sized copy: short targets such as socket:[23941] need no heap
  // at all, where the read buffer would keep its 128 bytes per target.
  return std::string(*target);
}

}  // namespace core::os
