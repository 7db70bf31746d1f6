/*
 * Owns descriptors and builds whole-file reads and complete writes on top of them. ReadFile chains
 * OpenRead and ReadAll, and the UniqueFd between them closes the file on success and failure
 * alike. Error codes carry the errno of the failed call, or EINVAL for a file of the wrong kind.
 */
#include "core/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/os/path_error.h"
#include "core/os/retry.h"

namespace core::os {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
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

core::Result<UniqueFd> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return UniqueFd(fd);
}

core::Result<UniqueFd> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  // Owned before the checks, so that each early return below closes it.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return core::Error(path + " is not a regular file", EINVAL);
  // The flags are read first so that only O_NONBLOCK is removed and the others stay.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

core::MaybeError ReadAll(int fd, std::string_view path, std::string* out) {
  char buf[16384];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      int err = errno;
      ::explicit_bzero(buf, sizeof buf);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    // Bytes appended before a later read fails stay in `out`.
    out->append(buf, static_cast<size_t>(n));
  }
  // The buffer held the file; it may be a secret.
  ::explicit_bzero(buf, sizeof buf);
  return core::Ok();
}

ssize_t ReadSome(int fd, void* buf, size_t size) {
  return RetryOnEintr([&] { return ::read(fd, buf, size); });
}

core::MaybeError WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  core::MaybeError out = core::Ok();
  while (done < data.size()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) {
      int err = errno;
      out = core::Error("write fd " + std::to_string(fd) + ": " + SystemErrnoText(err), err);
      break;
    }
    // A write may be partial: if 4 of 10 bytes go out, the next one starts at offset 4 with 6
    // left.
    done += static_cast<size_t>(n);
  }
  // Set after a failure too, so the caller can tell how much went out.
  if (written != nullptr) *written = done;
  return out;
}

core::Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd.ok()) return fd.error();
  std::string content;
  RETURN_IF_ERROR(ReadAll(fd->get(), path, &content));
  return content;
}

}  // namespace core::os
