// Descriptor counting from raw getdents64 records or by listing names, and
// the start-up probe that chooses between them.

#include "sys/ps/ps_linux.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "core/os/dir.h"
#include "core/os/proc_root.h"

namespace sys::ps {

bool dentCountWorks = true;

namespace {
constexpr size_t kDentBufferSize = 256 * 1024;
constexpr long kMinRecord = 21;  // a record shorter than this cannot hold a name
constexpr size_t kRecLenOffset = 16;
}  // namespace

// Counts linux_dirent64 records in place; only the 16-bit record length at
// byte 16 of each record is read. Not reentrant: one static buffer.
uint32_t getDentCount(int fd) {
  alignas(8) static char buf[kDentBufferSize];
  uint32_t count = 0;
  long n;
  for (;;) {
    n = ::syscall(SYS_getdents64, fd, buf, kDentBufferSize);
    if (n < kMinRecord || n > static_cast<long>(kDentBufferSize)) break;
    const auto end = static_cast<size_t>(n);
    size_t pos = 0;
    for (;;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf + pos + kRecLenOffset, sizeof reclen);
      if (reclen < kMinRecord) return 0;
      pos += reclen;
      ++count;
      if (pos >= end) break;
      if (end < pos + kMinRecord) return 0;
    }
  }
  // Only a walk that ended at the end of the directory counts.
  if (count < 2 || n != 0) return 0;
  return count - 2;  // "." and ".."
}

uint32_t getFileDescriptorCount(uint32_t pid) {
  std::string dir = core::os::PidPath(pid, "/fdinfo/");
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (dentCountWorks) {
    uint32_t count = getDentCount(fd);
    ::close(fd);
    return count;
  }
  core::Result<core::os::Directory> d =
      core::os::Directory::FromFd(core::os::UniqueFd(fd), std::move(dir));
  if (!d.ok()) return 0;
  uint32_t count = 0;
  if (d->ForEach([&count](const core::os::DirEntry&) { ++count; }).failed()) return 0;
  return count;
}

void probeDentCount() {
  dentCountWorks = true;
  dentCountWorks = getFileDescriptorCount(static_cast<uint32_t>(::getpid())) != 0;
}

}  // namespace sys::ps
