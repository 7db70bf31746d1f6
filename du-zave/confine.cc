#include "du-zave/confine.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/os/path_error.h"
#include "du-zave/asan_build.h"
#include "du-zave/config_init.h"
#include "du-zave/split.h"
#include "log/log.h"

namespace du_zave {
namespace {

// The filters. Their default, for every call not named here, traps the
// call: the SIGSYS handler (OnRefusal) records its number in the process's
// table of refused calls (RefusedCalls) and makes it return ENOSYS, which
// no call the helper makes returns on a kernel that has it. The helper
// checks the tables once its filters are loaded and ends at start-up when
// either process met a refusal; one met while serving is logged once. The
// calls that get ENOSYS by design, clone3 (the C library then uses clone)
// and openat2, say so in a rule of their own and are not recorded, and the
// end-to-end suite run under strace checks that nothing else after
// start-up is refused. Nothing is ever killed: calls of other
// architectures get ENOSYS, and so does every refusal on an architecture
// whose handler cannot set the result (kTrapRefusals).
//
// There are three: the process reader's (readerRules), the helper's once
// the reader holds the capabilities (parserRules: it opens nothing), and
// the helper's when it is one process (singleRules: it opens for reading).
//
// Each call the helper may make is named once, in the tables below or in
// the rules that check its arguments (helperRules, singleRules,
// parserRules; readerRules for the reader). kAllowed's first group is what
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

// What the reader calls: its socket, reading files and directories under
// its /proc descriptor (the status of one, as for the helper, in every
// form a C library makes), memory, and the end. Nothing seeks or reads at
// an offset: a process's "mem", which its capabilities would let it open,
// reads nothing from where it begins.
constexpr const char* kReaderAllowed[] = {
    "read", "recvfrom", "sendto", "sendmsg", "close", "newfstatat", "getdents64", "readlinkat",
    "brk", "munmap", "mremap", "madvise", "futex", "getpid", "gettid", "exit", "exit_group",
    "rt_sigprocmask", "rt_sigreturn", "restart_syscall",
    // the other forms of the same work
    "recv", "send", "fstat", "statx", "stat", "lstat", "fstat64", "fstatat64", "stat64", "lstat64",
    "getdents", "readlink", "futex_time64",
};
// clang-format on

// Calls that fail with ENOSYS by design, so that the C library falls back
// to the older call the filter checks: clone3, whose flags are behind a
// pointer, to clone, in every filter; and openat2 to openat in singleRules
// (the other two refuse it with EACCES and EPERM).
constexpr const char* kDesignedEnosys[] = {"clone3"};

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

// The descriptor commands that are allowed; the ones below are refused
// with EPERM (any other gets the default): owners and signals of a
// descriptor's events (which reach other processes), locks and leases
// (which hold up other processes' access), notification, new descriptors
// and changed status flags (O_ASYNC).
constexpr uint64_t kFcntlAllowed[] = {F_GETFL, F_SETFD};
constexpr uint64_t kFcntlRefused[] = {
    F_SETOWN, F_SETSIG,     F_SETOWN_EX,     F_SETFL,     F_SETLK,     F_SETLKW,
    F_GETLK,  F_OFD_SETLK,  F_OFD_SETLKW,    F_OFD_GETLK, F_SETLEASE,  F_GETLEASE,
    F_NOTIFY, F_DUPFD,      F_DUPFD_CLOEXEC, F_GETFD,     F_GETOWN,    F_GETOWN_EX,
    F_GETSIG, F_SETPIPE_SZ, F_GETPIPE_SZ,    F_ADD_SEALS, F_GET_SEALS,
};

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

// Whether the handler can set a refused call's result on this architecture;
// elsewhere refusals stay the plain error, unnamed.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kTrapRefusals = true;
#else
constexpr bool kTrapRefusals = false;
#endif
constexpr uint32_t kEnosys = SCMP_ACT_ERRNO(ENOSYS);
constexpr uint32_t kRefuse = kTrapRefusals ? SCMP_ACT_TRAP : kEnosys;

class Filter {
 public:
  Filter() : ctx_(seccomp_init(kRefuse)) {}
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
    if (rc < 0) err_ = std::string("rule for ") + name + ": " + core::os::ErrnoText(-rc);
  }

  void Fail(std::string what) {
    if (err_.empty()) err_ = std::move(what);
  }

  void Attr(enum scmp_filter_attr attr, uint32_t value, const char* what) {
    if (!ctx_ || !err_.empty()) return;
    if (int rc = seccomp_attr_set(ctx_, attr, value); rc < 0) {
      err_ = std::string(what) + ": " + core::os::ErrnoText(-rc);
    }
  }

 private:
  scmp_filter_ctx ctx_;
  std::string err_;
};

constexpr uint32_t kAllow = SCMP_ACT_ALLOW;
constexpr uint32_t kEperm = SCMP_ACT_ERRNO(EPERM);
constexpr uint32_t kEacces = SCMP_ACT_ERRNO(EACCES);

uint64_t WritingFlags() {
  uint64_t writing = 0;
  for (uint64_t flag : kWritingOpenFlags) writing |= flag;
  return writing;
}

// fcntl64 is the 32-bit architectures' form of fcntl.
constexpr const char* kFcntlNames[] = {"fcntl", "fcntl64"};

void fcntlRules(Filter& f) {
  for (const char* name : kFcntlNames) {
    for (uint64_t cmd : kFcntlAllowed) f.Add(kAllow, name, {Eq(1, cmd)});
    for (uint64_t cmd : kFcntlRefused) f.Add(kEperm, name, {Eq(1, cmd)});
  }
}

void designedEnosysRules(Filter& f) {
  for (const char* name : kDesignedEnosys) f.Add(kEnosys, name);
}

void memoryRules(Filter& f) {
  // Memory, never executable (mmap2: the 32-bit architectures' mmap).
  for (const char* name : {"mmap", "mmap2", "mprotect"}) {
    f.Add(kAllow, name, {Masked(2, PROT_EXEC, 0)});
    f.Add(kEacces, name, {Masked(2, PROT_EXEC, PROT_EXEC)});
  }
}

void signalRules(Filter& f, pid_t self) {
  const auto me = static_cast<uint64_t>(self);
  for (const char* name : {"kill", "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"}) {
    f.Add(kAllow, name, {Eq(0, me)});
    f.Add(kEperm, name, {Ne(0, me)});
  }
}

// What both forms of the helper share.
void helperRules(Filter& f, pid_t self) {
  for (const char* name : kAllowed) f.Add(kAllow, name);
  for (const char* name : kRefused) f.Add(kEperm, name);
  designedEnosysRules(f);
  fcntlRules(f);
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

void readerRules(Filter& f, pid_t self, int procFd, int pidDirFd) {
  for (const char* name : kReaderAllowed) f.Add(kAllow, name);
  for (const char* name : kRefused) f.Add(kEperm, name);
  for (const char* name : {"write", "socket", "clone", "open", "creat", "openat2"}) {
    f.Add(kEperm, name);
  }
  designedEnosysRules(f);
  memoryRules(f);
  signalRules(f, self);
  for (const char* name : kFcntlNames) {
    for (uint64_t cmd : {uint64_t{F_GETFL}, uint64_t{F_GETFD}, uint64_t{F_SETFD}}) {
      f.Add(kAllow, name, {Eq(1, cmd)});
    }
    for (uint64_t cmd : kFcntlRefused) {
      if (cmd != F_GETFD) f.Add(kEperm, name, {Eq(1, cmd)});
    }
  }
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

// The refused calls: the process's own table, and where the handler
// records (the reader's shared page in the reader).
RefusedCalls ownTable;
std::atomic<RefusedCalls*> recordTo{&ownTable};

// si_code of a SIGSYS that a filter's trap sent (the kernel's SYS_SECCOMP).
constexpr int kSeccompTrap = 1;

// Records the refused call and makes it return ENOSYS, as if the filter
// had said so. Only stores, so that it may run anywhere, between any two
// calls. A SIGSYS of another origin changes nothing.
void OnRefusal(int, siginfo_t* info, void* context) {
  if (info->si_code != kSeccompTrap) return;
  if (RefusedCalls* table = recordTo.load(std::memory_order_relaxed)) {
    table->Record(info->si_syscall);
  }
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<uint64_t>(-ENOSYS);
#else
  (void)uc;
#endif
}

core::MaybeError installRefusalHandler() {
  struct sigaction sa {};
  sa.sa_sigaction = OnRefusal;
  sa.sa_flags = SA_SIGINFO;
  ::sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGSYS, &sa, nullptr) != 0) {
    return core::Error(std::string("the handler of refused calls: ") + core::os::ErrnoText(errno));
  }
  // A trap while SIGSYS is blocked would end the process.
  sigset_t sys;
  ::sigemptyset(&sys);
  ::sigaddset(&sys, SIGSYS);
  ::pthread_sigmask(SIG_UNBLOCK, &sys, nullptr);
  return core::Ok();
}

core::MaybeError loadFilter(const std::function<void(Filter&)>& rules) {
  if (kTrapRefusals) {
    if (core::MaybeError err = installRefusalHandler(); err.failed()) return err;
  }
  Filter f;
  if (!f.ctx()) return core::Error("seccomp_init failed");
  f.Attr(SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS), "foreign architectures");
  f.Attr(SCMP_FLTATR_CTL_TSYNC, 1, "all threads");
  rules(f);
  if (!f.ok()) return core::Error(f.error());
  if (int rc = seccomp_load(f.ctx()); rc < 0) {
    return core::Error(std::string("seccomp_load: ") + core::os::ErrnoText(-rc));
  }
  return core::Ok();
}

}  // namespace

void RefusedCalls::Record(int nr) noexcept {
  const uint32_t value = static_cast<uint32_t>(nr) + 1;
  for (std::atomic<uint32_t>& slot : slots_) {
    uint32_t seen = slot.load(std::memory_order_acquire);
    if (seen == 0 && slot.compare_exchange_strong(seen, value, std::memory_order_acq_rel)) return;
    if (seen == value) return;
  }
  overflow_.fetch_add(1, std::memory_order_relaxed);
}

std::vector<int> RefusedCalls::Calls() const {
  std::vector<int> out;
  for (const std::atomic<uint32_t>& slot : slots_) {
    const uint32_t value = slot.load(std::memory_order_acquire);
    if (value != 0) out.push_back(static_cast<int>(value - 1));
  }
  return out;
}

RefusedCalls& ownRefusals() { return ownTable; }

void recordRefusalsIn(RefusedCalls* table) {
  recordTo.store(table != nullptr ? table : &ownTable, std::memory_order_relaxed);
}

std::string callName(int nr) {
  char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
  std::string out = name != nullptr ? std::string(name) : "system call " + std::to_string(nr);
  std::free(name);
  return out;
}

void finishLazyState() {
  // The C library reads the zone file at the first local-time conversion,
  // which would otherwise be the first log line of a request.
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  ProgramConfig().ReleaseParameterStoreClient();
  wipeAwsEnvironment();
}

void wipeAwsEnvironment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    char* text = *entry;
    if (std::strncmp(text, "AWS_", 4) != 0) continue;
    if (char* eq = std::strchr(text, '=')) ::explicit_bzero(eq + 1, std::strlen(eq + 1));
  }
}

core::MaybeError loadSyscallFilter(pid_t self) {
  return loadFilter([self](Filter& f) { singleRules(f, self); });
}

core::MaybeError loadParserFilter(pid_t self) {
  return loadFilter([self](Filter& f) { parserRules(f, self); });
}

core::MaybeError loadReaderFilter(pid_t self, int procFd, int pidDirFd) {
  return loadFilter(
      [self, procFd, pidDirFd](Filter& f) { readerRules(f, self, procFd, pidDirFd); });
}

void Confine() {
  finishLazyState();
  const SplitState& split = splitState();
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
