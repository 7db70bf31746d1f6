// Confinement after start-up. Once the guards have passed, the helper only
// reads its input, reads files under /proc, asks the kernel for socket
// diagnostics and writes its replies and log lines. `Confine` finishes the
// work that would otherwise happen on first use during a request, turns off
// core dumps and same-user attaching, forbids gaining privileges and loads a
// system call filter that allows that much and refuses the rest, so that a
// memory-safety bug in a parser cannot be turned into the use of the
// helper's capabilities beyond reading.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace du_zave {

// Does now what the request path would otherwise do the first time: reads
// the local time zone, and releases the parameter store client (which wipes
// the credentials it held); then wipes the AWS settings of the environment.
void finishLazyState();

// Overwrites, in place, the value of every entry of the process's
// environment block whose name begins with AWS_ (keys, tokens, token
// files): afterwards each reads as empty.
void wipeAwsEnvironment();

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

// Loads the system call filter (see confine.cc for what it allows) into the
// calling thread and every other thread of the process. `self` is the
// process's own id: signals may go only to it. Requires no_new_privs, or
// sets it. An error means nothing was loaded.
core::MaybeError loadSyscallFilter(pid_t self);

// The filter of the helper once its reader holds the capabilities: the
// same, but nothing is opened (EACCES) and no link or directory is read.
core::MaybeError loadParserFilter(pid_t self);

// The process reader's filter: its socket, reading under the descriptors
// `procFd` and `pidDirFd` (openat of those directories only, read-only,
// O_NOFOLLOW; dup3 only onto `pidDirFd`, where a batch puts its process's
// directory, and which must be procFd + 1), memory and the end; no
// writing, no new sockets or processes.
core::MaybeError loadReaderFilter(pid_t self, int procFd, int pidDirFd);

// The whole step: finishLazyState, then, when the helper was split
// (du-zave/split.h), loadParserFilter; otherwise PR_SET_NO_NEW_PRIVS 1 and
// loadSyscallFilter. Best effort: the steps that failed, the split's and
// the reader's own included, are named in one WARN line and the helper
// serves without them. AddressSanitizer builds leave the filter out, as the
// leak check at exit needs clone and ptrace. In builds with the test
// switches (DZ_TEST_SWITCHES, never a package's), the variable
// DU_ZAVE_TEST_UNFILTERED_PARSER=1 leaves the split helper's filter out,
// for the tests that show what the dropped capabilities alone refuse.
void Confine();

}  // namespace du_zave
