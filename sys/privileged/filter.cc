/*
 * Builds a libseccomp filter from rule functions and loads it into the process, and catches the
 * calls its default action traps. loadFilter installs the SIGSYS handler where traps are used,
 * lets the caller's function add rules to a Filter, and then loads the result. From then on a
 * trapped call reaches OnRefusal, which stores its number in the table that recordTo points to and
 * sets the call's result. That pointer and the table's slots are the state shared between the
 * handler and ordinary code, so both are atomics.
 */
#include "sys/privileged/filter.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/os/path_error.h"

namespace sys::privileged {
namespace {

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
  // Changes the saved registers, which are restored when the handler returns: the interrupted code
  // then finds -ENOSYS where the kernel leaves a call's result.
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
  // Without SA_SIGINFO the handler would not be given the siginfo and register context it works
  // on.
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

}  // namespace

void Filter::Add(uint32_t action, const char* name, std::vector<scmp_arg_cmp> args) {
  // The first error sticks and turns later additions into no-ops, so rule functions need no checks
  // of their own; loadFilter looks once at the end.
  if (!ctx_ || !err_.empty()) return;
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return;
  int rc = seccomp_rule_add_array(ctx_, action, nr, static_cast<unsigned>(args.size()),
                                  args.empty() ? nullptr : args.data());
  if (rc < 0) err_ = std::string("rule for ") + name + ": " + core::os::ErrnoText(-rc);
}

void Filter::Attr(enum scmp_filter_attr attr, uint32_t value, const char* what) {
  if (!ctx_ || !err_.empty()) return;
  if (int rc = seccomp_attr_set(ctx_, attr, value); rc < 0) {
    err_ = std::string(what) + ": " + core::os::ErrnoText(-rc);
  }
}

uint64_t WritingFlags() {
  uint64_t writing = 0;
  for (uint64_t flag : kWritingOpenFlags) writing |= flag;
  return writing;
}

void designedEnosysRules(Filter& f) {
  for (const char* name : kDesignedEnosys) f.Add(kEnosys, name);
}

void fcntlRules(Filter& f, std::initializer_list<uint64_t> allowed) {
  for (const char* name : kFcntlNames) {
    for (uint64_t cmd : allowed) f.Add(kAllow, name, {Eq(1, cmd)});
    for (uint64_t cmd : kFcntlRefused) {
      // A command in both lists gets only its allow rule, as two actions for one condition would
      // conflict. With just F_GETFD allowed, the other 22 commands get EPERM.
      if (std::find(allowed.begin(), allowed.end(), cmd) == allowed.end()) {
        f.Add(kEperm, name, {Eq(1, cmd)});
      }
    }
  }
}

void memoryRules(Filter& f) {
  // Memory, never executable (mmap2: the 32-bit architectures' mmap).
  for (const char* name : {"mmap", "mmap2", "mprotect"}) {
    // Argument 2 is the protection. Read and write (3 & 4 = 0) passes; read and execute (5 & 4 =
    // 4) gets EACCES.
    f.Add(kAllow, name, {Masked(2, PROT_EXEC, 0)});
    f.Add(kEacces, name, {Masked(2, PROT_EXEC, PROT_EXEC)});
  }
}

void signalRules(Filter& f, pid_t self) {
  const auto me = static_cast<uint64_t>(self);
  for (const char* name : {"kill", "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"}) {
    f.Add(kAllow, name, {Eq(0, me)});
    // A kill aimed at 0 or a negative number, which addresses process groups, also differs from
    // `self` and is refused.
    f.Add(kEperm, name, {Ne(0, me)});
  }
}

core::MaybeError loadFilter(const std::function<void(Filter&)>& rules) {
  if (kTrapRefusals) {
    // The handler must stand before the filter loads, since an unhandled SIGSYS ends the process.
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

void RefusedCalls::Record(int nr) noexcept {
  // Shifted by one so that call number 0 is stored as 1 and stays distinct from a free slot.
  const uint32_t value = static_cast<uint32_t>(nr) + 1;
  for (std::atomic<uint32_t>& slot : slots_) {
    uint32_t seen = slot.load(std::memory_order_acquire);
    // Slots fill from the front and are not freed, so reaching a free one proves the number
    // absent. If another thread takes the slot first, the failed exchange puts its value in
    // `seen`, and the next line catches the same number.
    if (seen == 0 && slot.compare_exchange_strong(seen, value, std::memory_order_acq_rel)) return;
    if (seen == value) return;
  }
  // Counts refusals, not distinct numbers: a call that found no slot adds one each time.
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
  // The library allocates the name and leaves freeing it to the caller; freeing null does nothing.
  std::free(name);
  return out;
}

}  // namespace sys::privileged
