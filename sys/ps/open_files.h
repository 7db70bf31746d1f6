// A process's descriptor links under <root>/<pid>/fd/ (<root> is
// core::os::ProcRoot()), and the pattern of a socket's link target.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/privileged/ids.h"

namespace sys::ps {

// The link targets of <root>/<pid>/fd/, in the order of the entry names as
// byte strings (descriptor 10 before 2). Descriptors closed meanwhile and
// links that cannot be read are left out silently. A directory that cannot
// be listed gives an empty list and the warning
//   "Error opening  <root>/<pid>/fd/ : <error>".
std::vector<std::string> getOpenFiles(ns_pid pid);
// The same targets, handed to `visit` one at a time in the same order,
// without holding them all (a process may have tens of thousands).
void forEachOpenFile(ns_pid pid, const std::function<void(const std::string&)>& visit);

// The matcher for descriptor link targets "^socket:\[(\d+)\]": a target
// that begins with "socket:[", one or more decimal digits and "]". Yields
// the digits (the socket's inode as text), or nothing for any other target.
class SocketLinkPattern {
 public:
  std::optional<std::string_view> Match(std::string_view target) const;
};
extern const SocketLinkPattern socketLinkPattern;

}  // namespace sys::ps
