#include "core/os/readlink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    buf.resize(static_cast<size_t>(n));
    if (size_t zero = buf.find('\0'); zero != std::string::npos) buf.resize(zero);
    return buf;
  }
}

}  // namespace core::os
