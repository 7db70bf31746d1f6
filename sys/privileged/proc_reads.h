// The reads of binding discovery that need the helper's capabilities: a
// process's network namespace identity, its socket descriptor links, its
// HOSTNAME variable and its control-group and socket-table files (handed
// over open). Discovery asks sys::ps::procReads() (sys/ps/proc_reads.h)
// for them and parses the answers itself. In the split helper they come
// from the process reader over its socket (server.h here, the client in
// sys/reader); the in-process form here reads them directly, in the reader,
// and in the helper for unit tests on fixture trees, AddressSanitizer
// builds and the fallback when the split cannot be made.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/os/file.h"
#include "sys/privileged/ids.h"

namespace sys::ps {

// The files handed over as open descriptors. net/sockstat and sockstat6
// count a namespace's sockets of each family, so that a table of a family
// without any is not read.
enum class ProcFile : uint32_t { kCgroup = 0, kTcp = 1, kTcp6 = 2, kSockstat = 3, kSockstat6 = 4 };
inline constexpr size_t kProcFiles = 5;

// The most of a process's environment read for its HOSTNAME, in chunks of
// kEnvironChunk: the first HOSTNAME= entry counts when it ends (its zero
// byte, or the end of the file) within these bytes, and reading stops
// there. A process controls how large its environment is; a value this
// long names no container, but keeps the reply of one read within a packet.
inline constexpr size_t kEnvironLimit = 32 * 1024;
inline constexpr size_t kEnvironChunk = 4096;

// A descriptor open for reading, or why it is not: the error's code is the
// errno of the open that failed.
using OpenedFile = core::Result<core::os::UniqueFd>;

// Everything of one process, read in one go. A read a batch leaves out
// succeeds empty: no HOSTNAME, no descriptor.
struct PidReads {
  ns_inode netNamespace = 0;  // 0: none
  core::Result<std::optional<std::string>> hostname = std::optional<std::string>();
  std::array<OpenedFile, kProcFiles> files = {core::os::UniqueFd(), core::os::UniqueFd(),
                                              core::os::UniqueFd(), core::os::UniqueFd(),
                                              core::os::UniqueFd()};  // indexed by ProcFile
  core::Result<std::vector<std::string>> socketLinks = std::vector<std::string>();
};

// A pid and its namespace identity.
struct PidNamespace {
  ns_pid pid;
  ns_inode inode;
};

// The errors of these reads carry the errno of the call that failed as
// their code (kReaderSilent for a silent reader's).
class ProcReads {
 public:
  virtual ~ProcReads() = default;
  // The inode of <root>/<pid>/ns/net (followed), when it is a regular file
  // or a link (otherwise the code is ENOENT).
  virtual core::Result<ns_inode> NetNamespace(ns_pid pid) = 0;
  // Every directory entry of <root> whose name is a decimal number, sorted
  // by name as byte strings, with its NetNamespace (0 when it has none).
  virtual std::vector<PidNamespace> Namespaces() = 0;
  // The targets of <root>/<pid>/fd/ that begin "socket:[", in the order of
  // forEachOpenFile; the error is that of listing the directory.
  virtual core::Result<std::vector<std::string>> SocketLinks(ns_pid pid) = 0;
  // The value of the first HOSTNAME= entry of <root>/<pid>/environ (none
  // when there is none within kEnvironLimit); the error is that of reading
  // the file.
  virtual core::Result<std::optional<std::string>> Hostname(ns_pid pid) = 0;
  // <root>/<pid>/cgroup, net/tcp, net/tcp6, net/sockstat or
  // net/sockstat6, open for reading.
  virtual OpenedFile Open(ns_pid pid, ProcFile file) = 0;
  // The helper's own <root>/net/tcp or tcp6 (any other file is refused
  // with EINVAL).
  virtual OpenedFile OpenOwn(ProcFile file) = 0;
  // All of the pid's reads at once.
  virtual PidReads Batch(ns_pid pid) = 0;
  // A hint that the pid's reads follow: a remote form fetches the batch now
  // and answers that pid's reads from it until Forget or the next Prefetch.
  virtual void Prefetch(ns_pid) {}
  virtual void Forget() {}
  // A hint that Namespaces() and the HOSTNAME values of processes in other
  // namespaces follow: a remote form fetches them all in one listing now
  // and answers from it until ForgetHostnames.
  virtual void PrefetchHostnames() {}
  virtual void ForgetHostnames() {}
  // A remote form whose reads fail for now (kReaderSilent) because its
  // reader stopped answering, which it said once: the callers write no
  // line of their own for what these reads miss.
  virtual bool Silent() const { return false; }
};

// The errno of every read a silent reader (ProcReads::Silent) misses.
inline constexpr int kReaderSilent = ETIMEDOUT;

// The reads, relative to a directory descriptor of the /proc root. Every
// file is opened as "<pid>/<constant>" with O_NOFOLLOW; the namespace
// identity is a status query that follows the ns/net link.
//
// A batch opens the process's directory "<pid>" once (O_NOFOLLOW) and reads
// everything relative to it, so that its answers are all of one process,
// even when the pid is reused meanwhile; the start time in its "stat"
// (field 22), read first and again last, must not change. When it does, or
// the directory cannot be opened or "stat" read, the batch fails as for a
// process that is gone: no namespace, every other read ENOENT.
class LocalProcReads : public ProcReads {
 public:
  // Reads under core::os::ProcRoot(), reopened whenever that changes.
  LocalProcReads() = default;
  // Reads under the directory open on `rootFd`, which stays the caller's.
  // With `pidDirFd` (>= 0, a number the caller keeps free), a batch's
  // process directory is placed on that descriptor number (dup3) for the
  // batch's length: the process reader's filter allows opening only below
  // `rootFd` and that number.
  explicit LocalProcReads(int rootFd, int pidDirFd = -1) : fixedFd_(rootFd), pidDirFd_(pidDirFd) {}

  core::Result<ns_inode> NetNamespace(ns_pid pid) override;
  std::vector<PidNamespace> Namespaces() override;
  core::Result<std::vector<std::string>> SocketLinks(ns_pid pid) override;
  core::Result<std::optional<std::string>> Hostname(ns_pid pid) override;
  OpenedFile Open(ns_pid pid, ProcFile file) override;
  OpenedFile OpenOwn(ProcFile file) override;
  PidReads Batch(ns_pid pid) override;
  // Batch; for a process in the namespace `skipNamespace` (not 0) the
  // environment and the three files are left out (no error, no descriptor).
  PidReads Batch(ns_pid pid, ns_inode skipNamespace);

 private:
  int Root();
  int fixedFd_ = -1;
  int pidDirFd_ = -1;
  std::string root_;
  core::os::UniqueFd rootFd_;
};

namespace internal {

// The two texts the reader examines.
// Whether a descriptor link target names a socket: it begins "socket:[".
bool IsSocketLink(std::string_view target);
// The links of the descriptor directory open on `dirFd` (taken over), as
// forEachOpenFile visits them; the error is that of listing it.
core::MaybeError forEachLinkAt(core::os::UniqueFd dirFd, const std::string& path,
                               const std::function<void(const std::string&)>& visit);
// The value of the first entry of an environment block (entries ended by
// zero bytes, the last one maybe not) that begins "HOSTNAME=".
std::optional<std::string_view> FirstHostname(std::string_view block);

}  // namespace internal

}  // namespace sys::ps
