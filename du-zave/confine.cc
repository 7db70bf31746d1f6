#include "du-zave/confine.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/os/path_error.h"
#include "du-zave/config_init.h"
#include "du-zave/split.h"
#include "log/log.h"
#include "sys/privileged/asan_build.h"
#include "sys/privileged/environment.h"
#include "sys/privileged/filter.h"
#include "sys/privileged/split.h"

namespace du_zave {
namespace {

using sys::privileged::designedEnosysRules;
using sys::privileged::Eq;
using sys::privileged::fcntlRules;
using sys::privileged::Filter;
using sys::privileged::kAllow;
using sys::privileged::kEacces;
using sys::privileged::kEnosys;
using sys::privileged::kEperm;
using sys::privileged::kRefused;
using sys::privileged::kWritingOpenFlags;
using sys::privileged::loadFilter;
using sys::privileged::Masked;
using sys::privileged::memoryRules;
using sys::privileged::Ne;
using sys::privileged::signalRules;
using sys::privileged::WritingFlags;

// The helper's filters; their machinery, the rules they share with the
// process reader's and the handler of refused calls are in
// sys/privileged/filter.h. The helper checks the tables of refused calls
// once its filters are loaded and ends at start-up when either process met
// a refusal; one met while serving is logged once. The calls that get
// ENOSYS by design, clone3 (the C library then uses clone) and openat2,
// say so in a rule of their own and are not recorded, and the end-to-end
// suite run under strace checks that nothing else after start-up is
// refused.
//
// There are three: the process reader's (sys/privileged/reader_filter.cc),
// the helper's once the reader holds the capabilities (parserRules: it
// opens nothing), and the helper's when it is one process (singleRules: it
// opens for reading).
//
// Each call the helper may make is named once, in the tables below or in
// the rules that check its arguments (helperRules, singleRules,
// parserRules; the reader's in its own file). kAllowed's first group is what
// the request path was traced calling, on the real helper serving version,
// host-view and namespace requests and ending at end of input; the other
// groups are what it may call without the trace showing it, each with its
// reason. Where a C library has more than one call for the same work, all
// are named (Filter::Add skips the names this architecture lacks): which
// one a given version makes changes between releases, and a filter that
// names only today's answers emptily on tomorrow's.
// clang-format off
constexpr const char* kAllowed[] = {
    // traced
    "read", "write", "close", "brk", "munmap", "getpid", "exit_group",
    // the status of a descriptor or a path (fdopendir, the C library's
    // streams and time zone file): glibc 2.36 makes newfstatat for fstat(),
    // glibc 2.41 fstat; others statx, and the 32-bit architectures' 64 forms
    "fstat", "newfstatat", "statx", "stat", "lstat", "fstat64", "fstatat64", "stat64", "lstat64",
    // the allocator (large blocks, arenas; mapping memory: memoryRules) and
    // locks under contention
    "mremap", "madvise", "futex", "futex_time64",
    // standard input or output that is non-blocking
    "poll", "ppoll", "ppoll_time64",
    // traced too: the reader's socket, and the host view's socket-diagnostics
    // dump (its socket: helperRules); send() and recv() are sendto and
    // recvfrom on most architectures and calls of their own on a few
    "send", "sendto", "recv", "recvfrom", "recvmsg",
    // a thread, should a library start one (starting it: helperRules)
    "set_robust_list", "rseq", "exit", "gettid",
    // abort() and the signals' default actions (sending a signal, to the
    // helper itself only: signalRules), and the return from the handler
    // of refused calls
    "rt_sigprocmask", "rt_sigaction", "rt_sigreturn", "restart_syscall",
    // the sanitizer runtimes, before every call that does not return (the
    // unit test runs the filter in sanitizer builds too)
    "sigaltstack",
    // the log's clock where the clock source has no fast path in the vDSO
    "clock_gettime", "clock_gettime64", "gettimeofday", "time",
};
// What the helper as one process reads with, traced, besides opening
// (for reading only: singleRules), with the older forms of the same.
constexpr const char* kSingleReads[] = {"readlink", "readlinkat", "getdents64", "getdents"};
// clang-format on

// A new thread shares memory and signal handlers and makes no namespace;
// anything else is a new process.
constexpr uint64_t kThreadCloneFlags = CLONE_THREAD | CLONE_VM | CLONE_SIGHAND;
constexpr uint64_t kNamespaceCloneFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET};

// The one socket the helper makes: the host view's socket-diagnostics dump.
constexpr uint64_t kDiagType = SOCK_DGRAM | SOCK_CLOEXEC;

// What both forms of the helper share.
void helperRules(Filter& f, pid_t self) {
  for (const char* name : kAllowed) f.Add(kAllow, name);
  for (const char* name : kRefused) f.Add(kEperm, name);
  designedEnosysRules(f);
  // The descriptor commands the helper's filters allow; the rest of
  // kFcntlRefused get EPERM, any other the default.
  fcntlRules(f, {F_GETFL, F_SETFD});
  memoryRules(f);

  // Threads, not processes.
  uint64_t threadMask = kThreadCloneFlags;
  for (uint64_t flag : kNamespaceCloneFlags) threadMask |= flag;
  f.Add(kAllow, "clone", {Masked(0, threadMask, kThreadCloneFlags)});
  for (uint64_t flag : {uint64_t{CLONE_THREAD}, uint64_t{CLONE_VM}, uint64_t{CLONE_SIGHAND}}) {
    f.Add(kEperm, "clone", {Masked(0, flag, 0)});
  }
  for (uint64_t flag : kNamespaceCloneFlags) f.Add(kEperm, "clone", {Masked(0, flag, flag)});

  // The socket-diagnostics socket, exactly as the host view makes it.
  f.Add(kAllow, "socket", {Eq(0, AF_NETLINK), Eq(1, kDiagType), Eq(2, NETLINK_SOCK_DIAG)});
  f.Add(SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", {Ne(0, AF_NETLINK)});
  f.Add(SCMP_ACT_ERRNO(EPROTONOSUPPORT), "socket", {Eq(0, AF_NETLINK), Ne(1, kDiagType)});
  f.Add(SCMP_ACT_ERRNO(EPROTONOSUPPORT), "socket", {Eq(0, AF_NETLINK), Ne(2, NETLINK_SOCK_DIAG)});

  // Signals to the helper itself only.
  signalRules(f, self);
}

void singleRules(Filter& f, pid_t self) {
  helperRules(f, self);
  for (const char* name : kSingleReads) f.Add(kAllow, name);
  // Opening only for reading.
  const uint64_t writing = WritingFlags();
  for (auto [name, arg] : {std::pair{"openat", 2u}, std::pair{"open", 1u}}) {
    f.Add(kAllow, name, {Masked(arg, writing, 0)});
    for (uint64_t flag : kWritingOpenFlags) f.Add(kEacces, name, {Masked(arg, flag, flag)});
  }
  f.Add(kEnosys, "openat2");
}

void parserRules(Filter& f, pid_t self) {
  helperRules(f, self);
  // Every file comes from the reader.
  for (const char* name : {"open", "openat", "openat2", "creat"}) f.Add(kEacces, name);
  for (const char* name : kSingleReads) f.Add(kEacces, name);
}

}  // namespace

void finishLazyState() {
  // The C library reads the zone file at the first local-time conversion,
  // which would otherwise be the first log line of a request.
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  ProgramConfig().ReleaseParameterStoreClient();
  sys::privileged::wipeAwsEnvironment();
}

core::MaybeError loadSyscallFilter(pid_t self) {
  return loadFilter([self](Filter& f) { singleRules(f, self); });
}

core::MaybeError loadParserFilter(pid_t self) {
  return loadFilter([self](Filter& f) { parserRules(f, self); });
}

void Confine() {
  finishLazyState();
  const sys::privileged::SplitState& split = sys::privileged::splitState();
  std::vector<std::string> failed = split.failures;
  if (split.split) {
    for (std::string& step : readerFailures()) failed.push_back(std::move(step));
#ifdef DZ_TEST_SWITCHES
    const char* off = std::getenv("DU_ZAVE_TEST_UNFILTERED_PARSER");
    const bool unfiltered = off != nullptr && std::string_view(off) == "1";
#else
    constexpr bool unfiltered = false;
#endif
    if (unfiltered) {
      failed.emplace_back("the system call filter: switched off for a test");
    } else if (core::MaybeError err = loadParserFilter(::getpid()); err.failed()) {
      failed.push_back("the system call filter: " + err.error().message());
    }
  } else {
    // Not dumpable since HardenAtStart (a failure of it is in the state's).
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      failed.push_back(std::string("PR_SET_NO_NEW_PRIVS: ") + core::os::ErrnoText(errno));
    } else {
#ifdef DZ_ASAN_BUILD
      logging::Debugf("confinement: no system call filter in an AddressSanitizer build");
#else
      if (core::MaybeError err = loadSyscallFilter(::getpid()); err.failed()) {
        failed.push_back("the system call filter: " + err.error().message());
      }
#endif
    }
  }
  if (failed.empty()) return;
  std::string steps;
  for (const std::string& step : failed) steps += (steps.empty() ? "" : "; ") + step;
  logging::Warnf("Confinement incomplete, serving without: %s", steps);
}

}  // namespace du_zave
