#include "sys/os_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/path_error.h"
#include "core/os/proc_root.h"

namespace sys {

core::Result<std::string> GetOsRelease() {
  std::string path = core::os::ProcRoot() + "/sys/kernel/osrelease";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::os::PathError("open", path, errno);
  std::string content;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::os::PathError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (size_t lf = content.find('\n'); lf != std::string::npos) content.resize(lf);
  return content;
}

}  // namespace sys
