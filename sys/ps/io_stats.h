// A process's I/O counters from <proc root>/<pid>/io, and the buffered line
// reader they are read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace sys::ps {

// A buffered reader of lines that end in a line feed, over a file
// descriptor or an in-memory text. The buffer is allocated once, by the
// constructor, and kept across Reset calls, so a caller that polls a file
// again and again reuses it. Not safe for concurrent use.
class LineReader {
 public:
  explicit LineReader(size_t bufferSize = 4096);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Attaches to `fd` (not owned), dropping whatever was buffered.
  void Reset(int fd);
  // Attaches to `text`, which must outlive the reads.
  void Reset(std::string_view text);
  // Detaches; reads fail until the next Reset. The buffer is kept.
  void Detach();

  // The next line, up to and including its line feed, in `line` (valid
  // until the next call). False at the end of the input or on a read error;
  // `line` then holds what was left without a line feed, possibly nothing.
  // Lines longer than the buffer come back whole.
  bool ReadLine(std::string_view& line);
  // The read error that ended the input; none at a plain end.
  const core::MaybeError& error() const { return err_; }

  size_t bufferSize() const { return cap_; }

 private:
  bool Fill();  // reads more after the buffered bytes; false when none came

  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t r_ = 0, w_ = 0;  // unread bytes are buf_[r_, w_)
  int fd_ = -1;
  std::string_view text_;  // the rest of an in-memory source
  bool fromText_ = false;
  bool done_ = true;
  core::MaybeError err_;
  std::string long_;  // a line longer than the buffer
};

// The counters of <proc root>/<pid>/io, 0 where the file has no key.
struct ioStats {
  uint64_t Rchar = 0;                // "rchar"
  uint64_t Wchar = 0;                // "wchar"
  uint64_t Syscr = 0;                // "syscr"
  uint64_t Syscw = 0;                // "syscw"
  uint64_t ReadBytes = 0;            // "read_bytes"
  uint64_t WriteBytes = 0;           // "write_bytes"
  uint64_t CancelledWriteBytes = 0;  // "cancelled_write_bytes"
  bool operator==(const ioStats&) const = default;
};

// Opens <proc root>/<pid>/io, attaches `reader` to it (keeping the
// reader's buffer) and parses it; the file is closed and the reader
// detached on return. Errors: the open error, or those of parseIOstats.
[[nodiscard]] core::Result<ioStats> ReadIOStats(int64_t pid, LineReader& reader);

// Reads "key: value" lines until the first failing read (a last line
// without a line feed is not used). Each line is trimmed; lines without ":
// " after a non-empty key, or with nothing after it, are skipped. A value
// that is not an unsigned 64-bit decimal number fails the whole parse.
// Later lines replace earlier ones of the same key; unknown keys count as
// parsed but are ignored. No key at all: "failed to parse any IO counters".
[[nodiscard]] core::Result<ioStats> parseIOstats(LineReader& reader);

// The start-up probe: ReadIOStats of the helper's own pid through a fresh
// 512-byte reader; sets the context's ioStatsSupported (package.h) when it
// succeeds. Silent. Called by the package's start-up, initPackage.
void probeIOStats();

}  // namespace sys::ps
