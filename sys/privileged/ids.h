// The two identities discovery deals in: a process id and the inode that
// identifies a network namespace.
#pragma once

#include <cstdint>

namespace sys::ps {

using ns_pid = uint64_t;
using ns_inode = uint64_t;

}  // namespace sys::ps
