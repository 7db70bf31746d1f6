#include "core/os/readlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/os/path_error.h"

namespace core::os {

core::Result<std::string> Readlink(const std::string& path) {
  for (size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n;
    do {
      n = ::readlink(path.c_str(), buf.data(), size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return PathError("readlink", path, errno);
    // A full buffer may hold a cut target: try again with a larger one.
    if (static_cast<size_t>(n) == size) continue;
    std::string_view target(buf.data(), static_cast<size_t>(n));
    if (size_t zero = target.find('\0'); zero != std::string_view::npos) {
      target = target.substr(0, zero);
    }
    // A right-sized copy: short targets such as socket:[23941] need no heap
    // at all, where the read buffer would keep its 128 bytes per target.
    return std::string(target);
  }
}

}  // namespace core::os
