#include "du-zave/confine.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "du-zave/config_init.h"
#include "log/log.h"

#if defined(__SANITIZE_ADDRESS__)
#define DZ_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DZ_ASAN_BUILD 1
#endif
#endif

namespace du_zave {
namespace {

// The filter. Its default, for every call not named here, is the error
// ENOSYS, which no call the helper makes returns on a kernel that has it:
// the end-to-end suite run under strace checks that nothing after start-up
// gets it, apart from clone3 (the C library then uses clone) and openat2.
// Nothing is ever killed: calls of other architectures get ENOSYS too.
//
// What the request path calls, as traced on the real helper serving
// version, host-view and namespace requests and ending at end of input:
//   read write close openat newfstatat readlink readlinkat getdents64 fcntl
//   brk mmap munmap getpid exit_group
// and what it may call without the trace showing it:
//   open                          the same as openat, older callers
//   mprotect mremap madvise       the allocator (large blocks, arenas)
//   futex                         locks under contention
//   poll ppoll                    standard input or output that is non-blocking
//   socket sendto recvmsg
//                                 the socket-diagnostics dump of the host view
//   clone (threads only) set_robust_list rseq exit gettid
//                                 a thread, should a library start one
//   rt_sigprocmask rt_sigaction rt_sigreturn restart_syscall, and
//   kill tkill tgkill rt_sigqueueinfo rt_tgsigqueueinfo to the helper itself
//                                 abort() and the signals' default actions
//   sigaltstack                   the sanitizer runtimes (the unit test runs
//                                 the filter in sanitizer builds too)
//   clock_gettime gettimeofday time
//                                 the log's clock where the clock source has
//                                 no fast path in the vDSO
// clang-format off
constexpr const char* kAllowed[] = {
    // traced
    "read", "write", "close", "newfstatat", "readlink", "readlinkat", "getdents64", "fcntl", "brk",
    "munmap", "getpid", "exit_group",
    // the allocator and locks
    "mremap", "madvise", "futex",
    // non-blocking standard input or output
    "poll", "ppoll",
    // the socket-diagnostics dump (the socket itself below)
    "sendto", "recvmsg",
    // threads (clone below)
    "set_robust_list", "rseq", "exit", "gettid",
    // signals (to the helper itself: below)
    "rt_sigprocmask", "rt_sigaction", "rt_sigreturn", "restart_syscall",
    // the sanitizer runtimes, before every call that does not return
    "sigaltstack",
    // clocks without the vDSO
    "clock_gettime", "gettimeofday", "time",
};
// clang-format on

// Refused with EPERM: running programs, reaching into other processes,
// handles that bypass path checks, kernel interfaces that widen the attack
// surface, new namespaces and mounts, and new processes.
// clang-format off
constexpr const char* kRefused[] = {
    "execve",        "execveat",          "ptrace",           "process_vm_readv",
    "process_vm_writev", "pidfd_open",    "pidfd_getfd",      "pidfd_send_signal",
    "kcmp",          "open_by_handle_at", "name_to_handle_at", "io_uring_setup",
    "io_uring_enter", "io_uring_register", "bpf",             "userfaultfd",
    "perf_event_open", "add_key",         "request_key",      "keyctl",
    "mount",         "umount2",           "pivot_root",       "move_mount",
    "open_tree",     "fsopen",            "fsconfig",         "fsmount",
    "fspick",        "mount_setattr",     "unshare",          "setns",
    "fork",          "vfork",
};
// clang-format on

// Open flags that write, create, truncate or append.
constexpr uint64_t kWritingOpenFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};

// A new thread shares memory and signal handlers and makes no namespace;
// anything else is a new process.
constexpr uint64_t kThreadCloneFlags = CLONE_THREAD | CLONE_VM | CLONE_SIGHAND;
constexpr uint64_t kNamespaceCloneFlags[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET};

// The one socket the helper makes: the host view's socket-diagnostics dump.
constexpr uint64_t kDiagType = SOCK_DGRAM | SOCK_CLOEXEC;

scmp_arg_cmp Arg(unsigned arg, scmp_compare op, uint64_t a, uint64_t b = 0) {
  return scmp_arg_cmp{arg, op, a, b};
}
scmp_arg_cmp Eq(unsigned arg, uint64_t v) { return Arg(arg, SCMP_CMP_EQ, v); }
scmp_arg_cmp Ne(unsigned arg, uint64_t v) { return Arg(arg, SCMP_CMP_NE, v); }
// (arg & mask) == value
scmp_arg_cmp Masked(unsigned arg, uint64_t mask, uint64_t value) {
  return Arg(arg, SCMP_CMP_MASKED_EQ, mask, value);
}

class Filter {
 public:
  Filter() : ctx_(seccomp_init(SCMP_ACT_ERRNO(ENOSYS))) {}
  ~Filter() {
    if (ctx_) seccomp_release(ctx_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  bool ok() const { return ctx_ != nullptr && err_.empty(); }
  const std::string& error() const { return err_; }
  scmp_filter_ctx ctx() const { return ctx_; }

  // Adds one rule. A call this version of the library cannot name is left
  // to the default action.
  void Add(uint32_t action, const char* name, std::vector<scmp_arg_cmp> args = {}) {
    if (!ctx_ || !err_.empty()) return;
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return;
    int rc = seccomp_rule_add_array(ctx_, action, nr, static_cast<unsigned>(args.size()),
                                    args.empty() ? nullptr : args.data());
    if (rc < 0) err_ = std::string("rule for ") + name + ": " + std::strerror(-rc);
  }

  void Attr(enum scmp_filter_attr attr, uint32_t value, const char* what) {
    if (!ctx_ || !err_.empty()) return;
    if (int rc = seccomp_attr_set(ctx_, attr, value); rc < 0) {
      err_ = std::string(what) + ": " + std::strerror(-rc);
    }
  }

 private:
  scmp_filter_ctx ctx_;
  std::string err_;
};

void addRules(Filter& f, pid_t self) {
  const uint32_t allow = SCMP_ACT_ALLOW;
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
  const uint32_t eacces = SCMP_ACT_ERRNO(EACCES);

  for (const char* name : kAllowed) f.Add(allow, name);
  for (const char* name : kRefused) f.Add(eperm, name);

  // Opening only for reading.
  uint64_t writing = 0;
  for (uint64_t flag : kWritingOpenFlags) writing |= flag;
  for (auto [name, arg] : {std::pair{"openat", 2u}, std::pair{"open", 1u}}) {
    f.Add(allow, name, {Masked(arg, writing, 0)});
    for (uint64_t flag : kWritingOpenFlags) f.Add(eacces, name, {Masked(arg, flag, flag)});
  }

  // Memory, never executable.
  for (const char* name : {"mmap", "mprotect"}) {
    f.Add(allow, name, {Masked(2, PROT_EXEC, 0)});
    f.Add(eacces, name, {Masked(2, PROT_EXEC, PROT_EXEC)});
  }

  // Threads, not processes.
  uint64_t threadMask = kThreadCloneFlags;
  for (uint64_t flag : kNamespaceCloneFlags) threadMask |= flag;
  f.Add(allow, "clone", {Masked(0, threadMask, kThreadCloneFlags)});
  for (uint64_t flag : {uint64_t{CLONE_THREAD}, uint64_t{CLONE_VM}, uint64_t{CLONE_SIGHAND}}) {
    f.Add(eperm, "clone", {Masked(0, flag, 0)});
  }
  for (uint64_t flag : kNamespaceCloneFlags) f.Add(eperm, "clone", {Masked(0, flag, flag)});

  // The socket-diagnostics socket, exactly as the host view makes it.
  f.Add(allow, "socket", {Eq(0, AF_NETLINK), Eq(1, kDiagType), Eq(2, NETLINK_SOCK_DIAG)});
  f.Add(SCMP_ACT_ERRNO(EAFNOSUPPORT), "socket", {Ne(0, AF_NETLINK)});
  f.Add(SCMP_ACT_ERRNO(EPROTONOSUPPORT), "socket", {Eq(0, AF_NETLINK), Ne(1, kDiagType)});
  f.Add(SCMP_ACT_ERRNO(EPROTONOSUPPORT), "socket", {Eq(0, AF_NETLINK), Ne(2, NETLINK_SOCK_DIAG)});

  // Signals to the helper itself only.
  const auto me = static_cast<uint64_t>(self);
  for (const char* name : {"kill", "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"}) {
    f.Add(allow, name, {Eq(0, me)});
    f.Add(eperm, name, {Ne(0, me)});
  }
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
}

core::MaybeError loadSyscallFilter(pid_t self) {
  Filter f;
  if (!f.ctx()) return core::Error("seccomp_init failed");
  f.Attr(SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS), "foreign architectures");
  f.Attr(SCMP_FLTATR_CTL_TSYNC, 1, "all threads");
  addRules(f, self);
  if (!f.ok()) return core::Error(f.error());
  if (int rc = seccomp_load(f.ctx()); rc < 0) {
    return core::Error(std::string("seccomp_load: ") + std::strerror(-rc));
  }
  return core::Ok();
}

void Confine() {
  finishLazyState();
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    logging::Debugf("confinement: PR_SET_DUMPABLE: %s", std::strerror(errno));
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    logging::Debugf("confinement: PR_SET_NO_NEW_PRIVS: %s; serving without a filter",
                    std::strerror(errno));
    return;
  }
#ifdef DZ_ASAN_BUILD
  logging::Debugf("confinement: no system call filter in an AddressSanitizer build");
#else
  if (core::MaybeError err = loadSyscallFilter(::getpid()); err.failed()) {
    logging::Debugf("confinement: no system call filter: %s", err.error());
  }
#endif
}

}  // namespace du_zave
