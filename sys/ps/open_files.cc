// A process's descriptor links, read relative to its open fd directory.

#include "sys/ps/open_files.h"
#include "sys/privileged/ids.h"

#include <optional>
#include <string_view>
#include <utility>

#include "core/os/dir.h"
#include "core/os/proc_root.h"
#include "log/log.h"
#include "sys/privileged/fd_links.h"

namespace sys::ps {

void forEachOpenFile(ns_pid pid, const std::function<void(const std::string&)>& visit) {
  std::string dir = core::os::PidPath(pid, "/fd/");
  // The directory stays open while its links are read, each relative to it.
  core::Result<core::os::Directory> d = core::os::Directory::Open(dir);
  if (!d.ok()) {
    logging::Warnln("Error opening ", dir, ":", d.error());
    return;
  }
  if (core::MaybeError listed = VisitDescriptorLinks(std::move(*d), visit); listed.failed()) {
    logging::Warnln("Error opening ", dir, ":", listed.error());
  }
}

std::vector<std::string> getOpenFiles(ns_pid pid) {
  std::vector<std::string> targets;
  forEachOpenFile(pid, [&](const std::string& target) { targets.push_back(target); });
  return targets;
}

const SocketLinkPattern socketLinkPattern;

std::optional<std::string_view> SocketLinkPattern::Match(std::string_view target) const {
  // Equivalent to the regular expression ^socket:\[(\d+)\] with ASCII digits;
  // a hand-written scan because it runs once per descriptor.
  constexpr std::string_view kHead = "socket:[";
  if (target.substr(0, kHead.size()) != kHead) return std::nullopt;
  size_t end = kHead.size();
  while (end < target.size() && target[end] >= '0' && target[end] <= '9') ++end;
  if (end == kHead.size() || end >= target.size() || target[end] != ']') return std::nullopt;
  return target.substr(kHead.size(), end - kHead.size());
}

}  // namespace sys::ps
