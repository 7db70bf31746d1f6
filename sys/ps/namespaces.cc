// Network namespaces: whether namespace support is on, the namespace of a
// process, and the processes of the host with their namespaces.

#include <sys/stat.h>

#include <algorithm>

#include "core/os/dir.h"
#include "core/os/proc_root.h"
#include "core/text/ascii.h"
#include "core/version/version.h"
#include "sys/os_linux.h"
#include "sys/ps/bindings.h"

namespace sys::ps {
namespace {

ns_inode NamespaceInodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<ns_inode>(st.st_ino);
}

}  // namespace

void EnableNamespaces() {
  if (hostNamespaceInode != 0) return;
  core::Result<std::string> release = sys::GetOsRelease();
  if (!release.ok()) return;
  auto version = core::version::NewGeneric(*release);
  if (!version.ok()) return;
  if (core::version::Compare(*version, core::version::Version("3.0.0")) < 0) return;
  hostNamespaceInode = getNetNamespaceInode(1);
}

ns_inode getNetNamespaceInode(ns_pid pid) {
  return NamespaceInodeOf(core::os::PidPath(pid, "/ns/net"));
}

ns_inode getOwnNetNamespaceInode() {
  return NamespaceInodeOf(core::os::ProcRoot() + "/self/ns/net");
}

namespace {

// The names of the directories (not followed through links) in `dir`,
// sorted as byte strings; nothing when it cannot be listed.
std::vector<std::string> ListDirectories(const std::string& dir) {
  std::vector<std::string> names;
  core::Result<core::os::Directory> d = core::os::Directory::Open(dir);
  if (!d.ok()) return names;
  // A failed read ends the listing; the names read before it are kept.
  (void)d->ForEach([&](const core::os::DirEntry& e) {
    if (d->IsDirectory(e)) names.emplace_back(e.name);
  });
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<ProcessNamespace> listProcessNamespaces() {
  std::vector<ProcessNamespace> out;
  for (const std::string& name : ListDirectories(core::os::ProcRoot())) {
    // A /proc entry name that is a pid: decimal digits only, fitting 64 bits.
    std::optional<ns_pid> pid = core::text::ParseDecimal(name);
    if (pid && *pid > 1) out.push_back({*pid, getNetNamespaceInode(*pid)});
  }
  return out;
}

}  // namespace sys::ps
