// Descriptor counting from raw getdents64 records or by listing names, and
// the start-up probe that chooses between them.

#include "sys/ps/fd_count.h"
#include "sys/ps/package.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "core/os/dir.h"
#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/proc_root.h"

namespace sys::ps {

namespace {
constexpr size_t kDentBufferSize = 256 * 1024;
constexpr long kMinRecord = 21;  // a record shorter than this cannot hold a name
constexpr size_t kRecLenOffset = 16;
}  // namespace

// Counts linux_dirent64 records in place; only the 16-bit record length at
// byte 16 of each record is read. Not reentrant: one static buffer.
core::Result<uint32_t> internal::getDentCount(int fd) {
  alignas(8) static char buf[kDentBufferSize];
  const core::Error malformed("getdents64: malformed directory records", EPROTO);
  uint32_t count = 0;
  long n;
  for (;;) {
    n = ::syscall(SYS_getdents64, fd, buf, kDentBufferSize);
    if (n < 0) return core::Error("getdents64: " + core::os::ErrnoText(errno), errno);
    if (n < kMinRecord || n > static_cast<long>(kDentBufferSize)) break;
    const auto end = static_cast<size_t>(n);
    size_t pos = 0;
    for (;;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf + pos + kRecLenOffset, sizeof reclen);
      if (reclen < kMinRecord) return malformed;
      pos += reclen;
      ++count;
      if (pos >= end) break;
      if (end < pos + kMinRecord) return malformed;
    }
  }
  // Only a walk that ended at the end of the directory counts.
  if (count < 2 || n != 0) return malformed;
  return count - 2;  // "." and ".."
}

core::Result<uint32_t> getFileDescriptorCount(uint32_t pid) {
  std::string dir = core::os::PidPath(pid, "/fdinfo/");
  core::Result<core::os::UniqueFd> fd = core::os::OpenRead(dir);
  if (fd.failed()) return std::move(fd).error();
  if (context().dentCountWorks) return internal::getDentCount(fd->get());
  core::Result<core::os::Directory> d = core::os::Directory::FromFd(std::move(*fd), std::move(dir));
  if (d.failed()) return std::move(d).error();
  uint32_t count = 0;
  RETURN_IF_ERROR(d->ForEach([&count](const core::os::DirEntry&) { ++count; }));
  return count;
}

void probeDentCount() {
  internal::mutableContext().dentCountWorks = true;
  core::Result<uint32_t> count = getFileDescriptorCount(static_cast<uint32_t>(::getpid()));
  internal::mutableContext().dentCountWorks = count.ok() && *count != 0;
}

}  // namespace sys::ps
