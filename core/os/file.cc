/*
 * Opens files into owned descriptors and moves bytes through raw ones, carrying on after
 * interrupted calls. ReadFile joins the two: OpenRead supplies the descriptor, ReadAll drains it,
 * and the UniqueFd closes it on return. The errno of a failed call is taken before another system
 * call can change it.
 */
#include "core/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/path_error.h"

namespace core::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, a self-move would close the descriptor that the object is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // Not retried on EINTR: the descriptor is released either way.
  if (fd_ >= 0) ::close(fd_);
}

core::Result<UniqueFd> OpenRead(const std::string& path, int* errno_out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (errno_out != nullptr) *errno_out = err;
  if (fd < 0) return PathError("open", path, err);
  return UniqueFd(fd);
}

core::Result<UniqueFd> OpenRegular(const std::string& path, int* errno_out) {
  // O_NOCTTY keeps a terminal at this path from becoming the controlling one before the type check
  // below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  int err = fd < 0 ? errno : 0;
  if (errno_out != nullptr) *errno_out = err;
  if (fd < 0) return PathError("open", path, err);
  UniqueFd owned(fd);
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the type belongs to the very file that
  // is returned even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = errno;
    if (errno_out != nullptr) *errno_out = err;
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    if (errno_out != nullptr) *errno_out = EINVAL;
    return core::Error(path + " is not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

core::MaybeError ReadAll(int fd, std::string_view path, std::string* out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Whatever earlier reads appended stays in out when a later one fails.
      return PathError("read", path, errno);
    }
    if (n == 0) return std::nullopt;
    out->append(buf, static_cast<size_t>(n));
  }
}

ssize_t ReadSome(int fd, void* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A short write only advances the offset, and the loop sends the rest: if 4 of 10 bytes are
    // taken, the next call starts at offset 4 with 6 left.
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

core::Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return fd.error();
  std::string content;
  RETURN_IF_ERROR(ReadAll(fd->get(), path, &content));
  return content;
}

}  // namespace core::os
