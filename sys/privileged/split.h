// The split at the top of main: the helper forks its process reader, the
// only process that keeps cap_sys_ptrace and cap_dac_read_search. The
// reader parses nothing but two prefixes (server.h); the helper itself,
// the process the agent started, drops every capability before it reads
// an argument, a variable or a file, and asks the reader over a socket
// pair for what discovery needs (proc_reads.h; its end of the pair is
// du-zave/split.h's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sys::privileged {

// The very first step of main, before the split and before anything is
// parsed: the process becomes non-dumpable (so that no process of the same
// user can attach to it or read its memory, from the moment it still holds
// its capabilities on), and every descriptor it inherited but standard
// input, output and error is closed. A failure of either is in the state's
// failures. REQUIRES: called once, on the only thread.
void HardenAtStart();

struct SplitState {
  bool split = false;  // the reader serves; the helper holds no capability
  pid_t reader = 0;    // its pid
  // The steps that failed, each named, for Confine's WARN line.
  std::vector<std::string> failures;
};

// Forks the reader, which never returns from here, and confines the
// helper's privileges. Comes right after HardenAtStart. AddressSanitizer
// builds stay one process (the leak check at exit needs calls the reader's
// filter refuses), and so does a helper whose split fails at the socket
// pair or the fork; that failure is in the state's failures. Returns the
// helper's end of the reader's socket, above the standard descriptors, or
// -1 without a reader. REQUIRES: called once, first thing in main, on the
// only thread.
int SplitAtStart();

const SplitState& splitState();

class RefusedCalls;

// The calls the reader's filter refused without naming them (a page the
// reader writes and the helper reads); null when there is no reader.
const RefusedCalls* readerRefusals();

// The reader's confinement steps that failed, as bits of its first word
// (the first packet's error field).
enum ReaderStep : int32_t {
  kReaderDumpable = 1,
  kReaderNoNewPrivs = 2,
  kReaderCapabilities = 4,
  kReaderFilter = 8,
};

namespace internal {

// Closes every descriptor from `lowest` up, the way HardenAtStart does when
// close_range is not there: those /proc/self/fd lists or, without /proc,
// every number below the descriptor limit. Returns the errno of a failed
// listing of /proc/self/fd, 0 otherwise (the numbers were closed anyway).
int CloseFromByListing(int lowest);

}  // namespace internal

}  // namespace sys::privileged
