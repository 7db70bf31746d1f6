// Binding discovery: the TCP addresses on which a process listens, found by
// matching the socket inodes behind its descriptors with the listening rows
// of the kernel's socket tables, in the helper's (the host's) view and, when
// namespace support is on, inside the process's own network namespace
// (namespace_bindings.h). Every path under /proc starts from
// core::os::ProcRoot().
#pragma once

#include <cstdint>
#include <string>

#include "sys/privileged/ids.h"
#include "sys/ps/bindings.h"

namespace sys::ps {

// The addresses on which process `pid` listens. Host addresses win (empty
// namespace); addresses found only inside the process's own network
// namespace are returned with the container name, and only when a fresh
// scan inside the namespace agrees and no other process holds the same
// bindings. Logs one diagnostic line when something was found, when
// something failed, or at VERBOSE. `ppid` and `nameForLog` are only
// printed. Null when nothing was found (and for pid 0, without reading).
BindingsPtr GetProcessBindings(ns_pid pid, int64_t ppid, const std::string& nameForLog,
                               bool sortBinds);

}  // namespace sys::ps
