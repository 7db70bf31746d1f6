// The process reader's side: answers requests on its socket until end of
// file, reading through sys::ps::LocalProcReads relative to a /proc
// descriptor it was given.
#pragma once

#include <cstdint>
#include <span>

#include "sys/privileged/proc_reads.h"
#include "sys/privileged/protocol.h"

namespace sys::reader {

class Server {
 public:
  // `sock` and `procFd` stay the caller's. Reads pid_max under `procFd`.
  // A batch's process directory goes on the descriptor number `pidDirFd`
  // when it is given (sys::ps::LocalProcReads).
  Server(int sock, int procFd, int pidDirFd = -1);
  // Serves until end of file (0) or a failure of the socket (its errno).
  // An empty message reads as end of file.
  int Run();
  // One request packet of `bytes` (its real length) from `data`; sends the
  // reply. Returns 0 or the errno of sending.
  int Handle(std::span<const char> data, size_t bytes);

 private:
  int sock_;
  ps::LocalProcReads reads_;
  uint64_t pidMax_;
  ps::ns_inode ownNamespace_;
};

}  // namespace sys::reader
