// The helper's side of the process reader: sys::ps::ProcReads over the
// socket. One round trip per read; Prefetch fetches one pid's batch and
// answers that pid's reads from it (each descriptor once); PrefetchHostnames
// fetches every other namespace's HOSTNAME values in one reply. When the reader
// is gone or answers nonsense, one WARN line, and from then on every read
// fails (ENOTCONN): discovery finds nothing, and never waits.
#pragma once

#include <optional>
#include <unordered_map>
#include <utility>

#include "core/os/file.h"
#include "sys/ps/proc_reads.h"
#include "sys/reader/protocol.h"

namespace sys::reader {

// One decoded reply.
struct Reply {
  int error = 0;  // the request's, or ENOTCONN when no reply came
  ps::PidReads reads;
  std::vector<ps::PidNamespace> namespaces;
  // kHostnames: pid, the errno of reading its environment, the value.
  std::vector<std::pair<ps::ns_pid, std::pair<int, std::optional<std::string>>>> hostnames;
  // Which of the reads came (a batch leaves some out).
  bool hostname = false;
  bool files[ps::kProcFiles] = {};
};

class Client : public ps::ProcReads {
 public:
  // Takes over `sock`. With `hello`, the reader's first packet is a word
  // about its own start (ReaderStatus), read before the first reply.
  explicit Client(core::os::UniqueFd sock, bool hello = false)
      : sock_(std::move(sock)), helloPending_(hello) {}

  // The error word of the reader's first packet (0 without `hello`); -1
  // when it did not come.
  int32_t ReaderStatus();

  ps::ns_inode NetNamespace(ps::ns_pid pid) override;
  std::vector<ps::PidNamespace> Namespaces() override;
  [[nodiscard]] int SocketLinks(ps::ns_pid pid, std::vector<std::string>& out) override;
  [[nodiscard]] int Hostname(ps::ns_pid pid, std::optional<std::string>& out) override;
  ps::OpenedFile Open(ps::ns_pid pid, ps::ProcFile file) override;
  ps::OpenedFile OpenOwn(ps::ProcFile file) override;
  ps::PidReads Batch(ps::ns_pid pid) override;
  void Prefetch(ps::ns_pid pid) override;
  void Forget() override;
  void PrefetchHostnames() override;
  void ForgetHostnames() override;

  // One request and its decoded reply.
  Reply Call(uint32_t op, uint64_t pid);
  int fd() const { return sock_.get(); }

 private:
  bool Cached(ps::ns_pid pid) const { return cachedPid_ && *cachedPid_ == pid; }
  void Fail(const char* what, int err);
  bool ReadHello();

  core::os::UniqueFd sock_;
  bool failed_ = false;
  bool helloPending_ = false;
  int32_t readerStatus_ = 0;
  std::optional<ps::ns_pid> cachedPid_;
  Reply cache_;
  // From PrefetchHostnames until ForgetHostnames.
  std::unordered_map<ps::ns_pid, std::pair<int, std::optional<std::string>>> hostnames_;
  // The listing that came with them, answering the next Namespaces().
  std::optional<std::vector<ps::PidNamespace>> namespaces_;
};

}  // namespace sys::reader
