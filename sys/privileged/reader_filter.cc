// The process reader's filter.
#include <fcntl.h>

#include <cstdint>

#include "sys/privileged/filter.h"

namespace sys::privileged {
namespace {

// What the reader calls: its socket, reading files and directories under
// its /proc descriptor (the status of one, in every form a C library
// makes), memory, and the end. Nothing seeks or reads at an offset: a
// process's "mem", which its capabilities would let it open, reads nothing
// from where it begins.
// clang-format off
constexpr const char* kReaderAllowed[] = {
    "read", "recvfrom", "sendto", "sendmsg", "close", "newfstatat", "getdents64", "readlinkat",
    "brk", "munmap", "mremap", "madvise", "futex", "getpid", "gettid", "exit", "exit_group",
    "rt_sigprocmask", "rt_sigreturn", "restart_syscall",
    // the other forms of the same work
    "recv", "send", "fstat", "statx", "stat", "lstat", "fstat64", "fstatat64", "stat64", "lstat64",
    "getdents", "readlink", "futex_time64",
};
// clang-format on

void readerRules(Filter& f, pid_t self, int procFd, int pidDirFd) {
  for (const char* name : kReaderAllowed) f.Add(kAllow, name);
  for (const char* name : kRefused) f.Add(kEperm, name);
  for (const char* name : {"write", "socket", "clone", "open", "creat", "openat2"}) {
    f.Add(kEperm, name);
  }
  designedEnosysRules(f);
  memoryRules(f);
  signalRules(f, self);
  fcntlRules(f, {F_GETFL, F_GETFD, F_SETFD});
  // Opening: only below the /proc descriptor and a batch's process
  // directory, the number after it (one rule cannot test an argument
  // twice, so the two are refused around as a range), never through a
  // final link, only for reading.
  const auto proc = static_cast<uint64_t>(procFd);
  const auto pidDir = static_cast<uint64_t>(pidDirFd);
  if (procFd < 0 || pidDirFd != procFd + 1) {
    f.Fail("the process directory's descriptor does not follow the /proc descriptor");
  }
  const uint64_t writing = WritingFlags();
  for (uint64_t dir : {proc, pidDir}) {
    f.Add(kAllow, "openat", {Eq(0, dir), Masked(2, writing | O_NOFOLLOW, O_NOFOLLOW)});
    f.Add(kEacces, "openat", {Eq(0, dir), Masked(2, O_NOFOLLOW, 0)});
  }
  f.Add(kEacces, "openat", {Arg(0, SCMP_CMP_LT, proc)});
  f.Add(kEacces, "openat", {Arg(0, SCMP_CMP_GT, pidDir)});
  for (uint64_t flag : kWritingOpenFlags) f.Add(kEacces, "openat", {Masked(2, flag, flag)});
  // The process directory onto its number, and no other descriptor.
  f.Add(kAllow, "dup3", {Eq(1, pidDir), Eq(2, O_CLOEXEC)});
  f.Add(kEperm, "dup3", {Ne(1, pidDir)});
}

}  // namespace

core::MaybeError loadReaderFilter(pid_t self, int procFd, int pidDirFd) {
  return loadFilter(
      [self, procFd, pidDirFd](Filter& f) { readerRules(f, self, procFd, pidDirFd); });
}

}  // namespace sys::privileged
