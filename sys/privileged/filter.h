// The machinery of the system call filters, the helper's and its process
// reader's: a filter under construction (Filter), the rules and tables the
// filters share, and the table of refused calls that the SIGSYS handler
// fills. Every filter's default, for every call it does not name, traps
// the call: the handler records its number in the process's table of
// refused calls and makes it return ENOSYS, which no call the helper or
// the reader makes returns on a kernel that has it. The calls that get
// ENOSYS by design (kDesignedEnosys) say so in a rule of their own and are
// not recorded. Nothing is ever killed: calls of other architectures get
// ENOSYS, and so does every refusal on an architecture whose handler
// cannot set the result (kTrapRefusals).
#pragma once

#include <fcntl.h>
#include <seccomp.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace sys::privileged {

// The system calls a filter refused without naming them, each once: the
// filters' default action traps the call, and the SIGSYS handler records
// its number here and makes it return ENOSYS, so that the helper can name
// a call that some C library makes and no rule foresaw instead of
// answering emptily. Lock-free, so that the handler may write it and
// another process may read it (the reader's table is a shared page).
class RefusedCalls {
 public:
  // Adds `nr` unless it is there; a full table counts it in overflow().
  void Record(int nr) noexcept;
  // The numbers recorded, in the order they first came.
  std::vector<int> Calls() const;
  uint32_t overflow() const { return overflow_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kSlots = 32;
  std::atomic<uint32_t> slots_[kSlots]{};  // number + 1; 0 while free
  std::atomic<uint32_t> overflow_{0};
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The table this process's handler records into: the process's own,
// unless recordRefusalsIn named another.
RefusedCalls& ownRefusals();
// Makes the handler record into `table` (the reader's shared page).
void recordRefusalsIn(RefusedCalls* table);
// The name of call `nr` on this architecture, or its number.
std::string callName(int nr);

// Whether the handler can set a refused call's result on this architecture;
// elsewhere refusals stay the plain error, unnamed.
#if defined(__x86_64__) || defined(__aarch64__)
inline constexpr bool kTrapRefusals = true;
#else
inline constexpr bool kTrapRefusals = false;
#endif
inline constexpr uint32_t kAllow = SCMP_ACT_ALLOW;
inline constexpr uint32_t kEperm = SCMP_ACT_ERRNO(EPERM);
inline constexpr uint32_t kEacces = SCMP_ACT_ERRNO(EACCES);
inline constexpr uint32_t kEnosys = SCMP_ACT_ERRNO(ENOSYS);
inline constexpr uint32_t kRefuse = kTrapRefusals ? SCMP_ACT_TRAP : kEnosys;

// A filter being built; loadFilter loads it.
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
  void Add(uint32_t action, const char* name, std::vector<scmp_arg_cmp> args = {});

  void Fail(std::string what) {
    if (err_.empty()) err_ = std::move(what);
  }

  void Attr(enum scmp_filter_attr attr, uint32_t value, const char* what);

 private:
  scmp_filter_ctx ctx_;
  std::string err_;
};

inline scmp_arg_cmp Arg(unsigned arg, scmp_compare op, uint64_t a, uint64_t b = 0) {
  return scmp_arg_cmp{arg, op, a, b};
}
inline scmp_arg_cmp Eq(unsigned arg, uint64_t v) { return Arg(arg, SCMP_CMP_EQ, v); }
inline scmp_arg_cmp Ne(unsigned arg, uint64_t v) { return Arg(arg, SCMP_CMP_NE, v); }
// (arg & mask) == value
inline scmp_arg_cmp Masked(unsigned arg, uint64_t mask, uint64_t value) {
  return Arg(arg, SCMP_CMP_MASKED_EQ, mask, value);
}

// Calls that fail with ENOSYS by design, so that the C library falls back
// to the older call the filter checks: clone3, whose flags are behind a
// pointer, to clone, in every filter; and openat2 to openat in the
// helper's filter as one process (the other two refuse it with EACCES and
// EPERM).
inline constexpr const char* kDesignedEnosys[] = {"clone3"};

// Refused with EPERM: running programs, reaching into other processes,
// handles that bypass path checks, kernel interfaces that widen the attack
// surface, new namespaces and mounts, and new processes.
// clang-format off
inline constexpr const char* kRefused[] = {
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
inline constexpr uint64_t kWritingOpenFlags[] = {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_APPEND};
// All of them.
uint64_t WritingFlags();

// The descriptor commands refused with EPERM (any command a filter does
// not name gets the default): owners and signals of a descriptor's events
// (which reach other processes), locks and leases (which hold up other
// processes' access), notification, new descriptors and changed status
// flags (O_ASYNC). Each filter allows some of them back (F_GETFD, the
// reader's).
inline constexpr uint64_t kFcntlRefused[] = {
    F_SETOWN, F_SETSIG,     F_SETOWN_EX,     F_SETFL,     F_SETLK,     F_SETLKW,
    F_GETLK,  F_OFD_SETLK,  F_OFD_SETLKW,    F_OFD_GETLK, F_SETLEASE,  F_GETLEASE,
    F_NOTIFY, F_DUPFD,      F_DUPFD_CLOEXEC, F_GETFD,     F_GETOWN,    F_GETOWN_EX,
    F_GETSIG, F_SETPIPE_SZ, F_GETPIPE_SZ,    F_ADD_SEALS, F_GET_SEALS,
};

// fcntl64 is the 32-bit architectures' form of fcntl.
inline constexpr const char* kFcntlNames[] = {"fcntl", "fcntl64"};

// kDesignedEnosys, each with ENOSYS.
void designedEnosysRules(Filter& f);
// The descriptor commands `allowed` allowed, in each of kFcntlNames, and
// the rest of kFcntlRefused refused with EPERM.
void fcntlRules(Filter& f, std::initializer_list<uint64_t> allowed);
// Memory, never executable.
void memoryRules(Filter& f);
// Signals to the process `self` only.
void signalRules(Filter& f, pid_t self);

// Installs the SIGSYS handler (where kTrapRefusals), builds a filter with
// `rules` that refuses foreign architectures' calls and covers every
// thread, and loads it into the calling process. An error means nothing
// was loaded.
core::MaybeError loadFilter(const std::function<void(Filter&)>& rules);

// The process reader's filter: its socket, reading under the descriptors
// `procFd` and `pidDirFd` (openat of those directories only, read-only,
// O_NOFOLLOW; dup3 only onto `pidDirFd`, where a batch puts its process's
// directory, and which must be procFd + 1), memory and the end; no
// writing, no new sockets or processes.
core::MaybeError loadReaderFilter(pid_t self, int procFd, int pidDirFd);

}  // namespace sys::privileged
