// Network namespaces: whether namespace support is on, the namespace of a
// process, and the processes of the host with their namespaces.

#include <sys/stat.h>

#include "core/os/proc_root.h"
#include "core/version/version.h"
#include "sys/os_linux.h"
#include "sys/privileged/ids.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/package.h"
#include "sys/ps/proc_reads.h"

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
  if (context().hostNamespaceInode != 0) return;
  core::Result<std::string> release = sys::GetOsRelease();
  if (!release.ok()) return;
  auto version = core::version::NewGeneric(*release);
  if (!version.ok()) return;
  if (core::version::Compare(*version, core::version::Version("3.0.0")) < 0) return;
  internal::mutableContext().hostNamespaceInode = getNetNamespaceInode(1);
}

ns_inode getNetNamespaceInode(ns_pid pid) {
  core::Result<ns_inode> inode = procReads().NetNamespace(pid);
  return inode.ok() ? *inode : 0;
}

ns_inode getOwnNetNamespaceInode() {
  return NamespaceInodeOf(core::os::ProcRoot() + "/self/ns/net");
}

std::vector<ProcessNamespace> listProcessNamespaces() {
  std::vector<ProcessNamespace> out;
  // The identities in one batch.
  for (const PidNamespace& entry : procReads().Namespaces()) {
    if (entry.pid > 1) out.push_back({entry.pid, entry.inode});
  }
  return out;
}

}  // namespace sys::ps
