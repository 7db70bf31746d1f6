/*
 * Turns a process's counter file into a struct by pulling lines out of a small refillable buffer.
 * Fill moves bytes from a descriptor or a text into buf_, ReadLine hands them out as views, and
 * parseIOstats collects the numbers in a map before copying the known keys. ReadIOStats lends the
 * caller's reader one descriptor for a single parse, and the probe records in the shared context
 * that this worked for its own process.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "core/os/path_error.h"
#include "core/os/proc_root.h"
#include "core/os/retry.h"
#include "core/text/format.h"
#include "sys/ps/fields.h"
#include "sys/ps/io_stats.h"
#include "sys/ps/package.h"

namespace sys::ps {

// A size of 0 becomes 1, since a zero-byte read would look like the end of the input.
LineReader::LineReader(size_t bufferSize)
    : buf_(new char[bufferSize == 0 ? 1 : bufferSize]), cap_(bufferSize == 0 ? 1 : bufferSize) {}

void LineReader::Reset(int fd) {
  r_ = w_ = 0;
  fd_ = fd;
  text_ = {};
  fromText_ = false;
  done_ = false;
  err_.reset();
}

void LineReader::Reset(std::string_view text) {
  Reset(-1);
  text_ = text;
  fromText_ = true;
}

void LineReader::Detach() {
  Reset(-1);
  done_ = true;
}

bool LineReader::Fill() {
  if (done_) return false;
  // This overwrites the bytes behind the view ReadLine gave out last. ReadLine empties a full
  // buffer before it calls Fill, so at least one byte is free after the move and a count of 0
  // means the end.
  if (r_ > 0) {  // keep the unread bytes at the front
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (fromText_) {
    size_t n = std::min(cap_ - w_, text_.size());
    std::memcpy(buf_.get() + w_, text_.data(), n);
    text_.remove_prefix(n);
    w_ += n;
    if (n == 0) done_ = true;
    return n > 0;
  }
  ssize_t n = core::os::RetryOnEintr([&] { return ::read(fd_, buf_.get() + w_, cap_ - w_); });
  if (n > 0) {
    w_ += static_cast<size_t>(n);
    return true;
  }
  if (n < 0) err_ = core::Error(std::string("read: ") + core::os::ErrnoText(errno));
  done_ = true;
  return false;
}

bool LineReader::ReadLine(std::string_view& line) {
  long_.clear();
  bool isLong = false;
  for (;;) {
    if (r_ < w_) {
      const char* start = buf_.get() + r_;
      if (const void* lf = std::memchr(start, '\n', w_ - r_)) {
        size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
        r_ += len;
        if (!isLong) {
          line = std::string_view(start, len);
        } else {
          long_.append(start, len);
          line = long_;
        }
        return true;
      }
    }
    // Here r_ is 0, so the whole buffer moves to long_. With a 2-byte buffer, "abc\n" arrives as
    // "ab", which is saved, then "c\n", which is appended to give the whole line.
    if (w_ - r_ == cap_) {  // a full buffer without a line feed
      long_.append(buf_.get(), cap_);
      isLong = true;
      r_ = w_ = 0;
    }
    if (!Fill()) {
      // The rest is consumed here, so a further call gives false with an empty line.
      long_.append(buf_.get() + r_, w_ - r_);
      r_ = w_;
      line = long_;
      return false;
    }
  }
}

core::Result<ioStats> parseIOstats(LineReader& reader) {
  std::map<std::string, uint64_t, std::less<>> values;
  std::string_view raw;
  while (reader.ReadLine(raw)) {
    std::string_view line = internal::TrimSpace(raw);
    size_t sep = line.find(": ");
    if (sep == 0 || sep == std::string_view::npos || sep + 2 >= line.size()) continue;
    std::string_view number = line.substr(sep + 2);
    uint64_t value = 0;
    const char* end = number.data() + number.size();
    auto [ptr, ec] = std::from_chars(number.data(), end, value);
    // On overflow from_chars still steps past all the digits, so ptr == end tells a pure number
    // that is too large from one followed by other text, which is a syntax error.
    if (ec == std::errc::result_out_of_range && ptr == end) {
      return core::Error(core::text::Format("parsing %q: value out of range", number));
    }
    if (ec != std::errc() || ptr != end) {
      return core::Error(core::text::Format("parsing %q: invalid syntax", number));
    }
    // The key is copied because the view dies with the next ReadLine.
    values.insert_or_assign(std::string(line.substr(0, sep)), value);
  }
  if (values.empty()) return core::Error("failed to parse any IO counters");
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = values.find(key);
    return it == values.end() ? 0 : it->second;
  };
  ioStats s;
  s.Rchar = get("rchar");
  s.Wchar = get("wchar");
  s.Syscr = get("syscr");
  s.Syscw = get("syscw");
  s.ReadBytes = get("read_bytes");
  s.WriteBytes = get("write_bytes");
  s.CancelledWriteBytes = get("cancelled_write_bytes");
  return s;
}

core::Result<ioStats> ReadIOStats(int64_t pid, LineReader& reader) {
  std::string path = core::os::PidPath(pid, "/io");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open returns before the reader is touched.
  if (fd < 0) return core::os::PathError("open", path, errno);
  reader.Reset(fd);
  core::Result<ioStats> result = parseIOstats(reader);
  // Detach before closing: the descriptor number may be reused at once.
  reader.Detach();
  ::close(fd);
  return result;
}

// Sets the flag on success but does not clear it on failure.
void probeIOStats() {
  LineReader reader(512);
  if (ReadIOStats(static_cast<int64_t>(::getpid()), reader).ok())
    internal::mutableContext().ioStatsSupported = true;
}

}  // namespace sys::ps
