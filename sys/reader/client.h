// The helper's side of the process reader: sys::ps::ProcReads over the
// socket. One round trip per read; Prefetch fetches one pid's batch and
// answers that pid's reads from it (each descriptor once); PrefetchHostnames
// fetches every other namespace's HOSTNAME values in one reply.
//
// Every call waits at most kReplyDeadline for its whole reply. A reply
// that misses it answers the call with nothing (kReaderSilent) and one WARN
// line; until that late reply has fully come, every further read fails at
// once, without a request and without a line; when it has come (found
// without waiting, before the next call, or by Drain while the helper
// waits for input), one INFO line says so and the reads are exact again. Packets of
// any other request than the one awaited are dropped, with their
// descriptors. A reader that is gone (end of file, a reset or broken
// socket) or answers nonsense ends the helper: one FATAL line naming the
// reason, exit status kReaderGoneStatus.
#pragma once

#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/os/file.h"
#include "sys/privileged/proc_reads.h"
#include "sys/privileged/protocol.h"

namespace sys::reader {

// How long a call waits for its whole reply, and the start-up word.
inline constexpr std::chrono::milliseconds kReplyDeadline{5000};
// The helper's exit status once its reader is gone: not a start-up
// failure's 1, so that the agent starts the helper again.
inline constexpr int kReaderGoneStatus = 3;

// One decoded reply.
struct Reply {
  int error = 0;  // the request's, or kReaderSilent when no reply came in time
  ps::PidReads reads;
  std::vector<ps::PidNamespace> namespaces;
  // kHostnames: pid and its HOSTNAME value, or the error of reading its
  // environment.
  std::vector<std::pair<ps::ns_pid, core::Result<std::optional<std::string>>>> hostnames;
  // Which of the reads came (a batch leaves some out).
  bool hostname = false;
  bool files[ps::kProcFiles] = {};
};

class Client : public ps::ProcReads {
 public:
  // Takes over `sock`. With `hello`, the reader's first packet is a word
  // about its own start (ReaderStatus), read before the first reply.
  explicit Client(core::os::UniqueFd sock, bool hello = false,
                  std::chrono::milliseconds deadline = kReplyDeadline)
      : sock_(std::move(sock)), helloPending_(hello), deadline_(deadline) {}

  // The error word of the reader's first packet (0 without `hello`); -1
  // when it did not come within the deadline.
  int32_t ReaderStatus();

  // Takes, without waiting, whatever has come on the socket while no call
  // was made: the rest of a late reply (the reader answers again), packets
  // of no request (dropped), or the end of the reader (FATAL). For a caller
  // that waits for its own input with fd() in the same poll.
  void Drain();
  // A reply missed its deadline and has not fully come since.
  bool Silent() const override { return late_.has_value(); }

  core::Result<ps::ns_inode> NetNamespace(ps::ns_pid pid) override;
  std::vector<ps::PidNamespace> Namespaces() override;
  core::Result<std::vector<std::string>> SocketLinks(ps::ns_pid pid) override;
  core::Result<std::optional<std::string>> Hostname(ps::ns_pid pid) override;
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
  // Whether a request may be sent: the hello has come, and no late reply
  // is still awaited.
  bool Ready();
  bool ReadHello();
  // Receives one packet into `buf` and `fds`, waiting at most until
  // `until` (or not at all without it): its size, or 0 when nothing came.
  // Ends the helper when the reader is gone.
  size_t Receive(std::vector<char>& buf, std::vector<core::os::UniqueFd>& fds,
                 std::optional<std::chrono::steady_clock::time_point> until);
  // The packet of `size` bytes in `buf` ends the late reply: the reader
  // answers again.
  void Answered(const char* buf, size_t size);
  void MissedDeadline(uint32_t op, uint64_t pid, uint32_t seq);
  [[noreturn]] void Gone(const char* what, int err);

  core::os::UniqueFd sock_;
  bool helloPending_ = false;
  std::chrono::milliseconds deadline_;
  int32_t readerStatus_ = 0;
  uint32_t seq_ = 0;  // the last request's; 0 is the hello's
  // The request whose reply missed its deadline, while it has not fully come.
  std::optional<uint32_t> late_;
  std::optional<ps::ns_pid> cachedPid_;
  Reply cache_;
  // From PrefetchHostnames until ForgetHostnames.
  std::unordered_map<ps::ns_pid, core::Result<std::optional<std::string>>> hostnames_;
  // The listing that came with them, answering the next Namespaces().
  std::optional<std::vector<ps::PidNamespace>> namespaces_;
};

}  // namespace sys::reader
