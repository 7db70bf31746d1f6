// The helper's side of the process reader: sys::ps::ProcReads over the
// socket. One round trip per read; Prefetch fetches one pid's batch and
// answers that pid's reads from it (each descriptor once). When the reader
// is gone or answers nonsense, one WARN line, and from then on every read
// fails (ENOTCONN): discovery finds nothing, and never waits.
#pragma once

#include <optional>

#include "core/os/file.h"
#include "sys/ps/proc_reads.h"
#include "sys/reader/protocol.h"

namespace sys::reader {

// One decoded reply.
struct Reply {
  int error = 0;  // the request's, or ENOTCONN when no reply came
  ps::PidReads reads;
  std::vector<ps::PidNamespace> namespaces;
};

class Client : public ps::ProcReads {
 public:
  // Takes over `sock`.
  explicit Client(core::os::UniqueFd sock) : sock_(std::move(sock)) {}

  ps::ns_inode NetNamespace(ps::ns_pid pid) override;
  std::vector<ps::PidNamespace> Namespaces() override;
  int SocketLinks(ps::ns_pid pid, std::vector<std::string>& out) override;
  int Hostname(ps::ns_pid pid, std::optional<std::string>& out) override;
  ps::OpenedFile Open(ps::ns_pid pid, ps::ProcFile file) override;
  ps::OpenedFile OpenOwn(ps::ProcFile file) override;
  ps::PidReads Batch(ps::ns_pid pid) override;
  void Prefetch(ps::ns_pid pid) override;
  void Forget() override;

  // One request and its decoded reply.
  Reply Call(uint32_t op, uint64_t pid);
  int fd() const { return sock_.get(); }

 private:
  bool Cached(ps::ns_pid pid) const { return cachedPid_ && *cachedPid_ == pid; }
  void Fail(const char* what, int err);

  core::os::UniqueFd sock_;
  bool failed_ = false;
  std::optional<ps::ns_pid> cachedPid_;
  ps::PidReads cache_;
};

}  // namespace sys::reader
