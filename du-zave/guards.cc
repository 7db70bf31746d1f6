#include "du-zave/guards.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/os/path_error.h"
#include "core/os/readlink.h"
#include "du-zave/types/check_exe.h"

namespace du_zave {

const core::Result<std::string>& executablePath() {
  static const core::Result<std::string> path = core::os::Readlink("/proc/self/exe");
  return path;
}

namespace {

// Whether descriptor `fd` is a character device; an error when its status
// cannot be read at all (the descriptor is closed).
core::Result<bool> IsCharDevice(int fd, const char* name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return core::Error(std::string("Could not examine ") + name + " (descriptor " +
                       std::to_string(fd) + "): " + core::os::ErrnoText(errno));
  }
  return S_ISCHR(st.st_mode);
}

}  // namespace

core::MaybeError checkSelf() {
  // Asked of the kernel every time, never cached.
  if (::syscall(SYS_geteuid) == 0) return core::Error("du-zave must not run as root");

  auto in = IsCharDevice(0, "standard input");
  if (in.failed()) return in.error();
  if (*in) return core::Error("This program does not take input from a terminal");

  auto out = IsCharDevice(1, "standard output");
  if (out.failed()) return out.error();
  if (*out) return core::Error("This program does not write to terminals");

  const auto& exe = executablePath();
  if (exe.failed()) return core::Error("Could not find executable name: " + exe.error().message());
  return types::CheckExePermissions(*exe);
}

}  // namespace du_zave
