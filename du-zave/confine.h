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

#include "core/error/error.h"

namespace du_zave {

// Does now what the request path would otherwise do the first time: reads
// the local time zone, and releases the parameter store client (which wipes
// the credentials it held); then wipes the AWS settings of the environment.
void finishLazyState();

// Loads the system call filter (see confine.cc for what it allows) into the
// calling thread and every other thread of the process. `self` is the
// process's own id: signals may go only to it. Requires no_new_privs, or
// sets it. An error means nothing was loaded.
core::MaybeError loadSyscallFilter(pid_t self);

// The filter of the helper once its reader holds the capabilities: the
// same, but nothing is opened (EACCES) and no link or directory is read.
core::MaybeError loadParserFilter(pid_t self);

// The whole step: finishLazyState, then, when the helper was split
// (sys/privileged/split.h), loadParserFilter; otherwise PR_SET_NO_NEW_PRIVS 1 and
// loadSyscallFilter. Best effort: the steps that failed, the split's and
// the reader's own included, are named in one WARN line and the helper
// serves without them. AddressSanitizer builds leave the filter out, as the
// leak check at exit needs clone and ptrace. In builds with the test
// switches (DZ_TEST_SWITCHES, never a package's), the variable
// DU_ZAVE_TEST_UNFILTERED_PARSER=1 leaves the split helper's filter out,
// for the tests that show what the dropped capabilities alone refuse.
void Confine();

}  // namespace du_zave
