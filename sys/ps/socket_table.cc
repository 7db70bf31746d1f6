// The socket table reader: whole lines read into chunks, split into field
// spans in place, rows that point into the chunks; and row selection.

#include "sys/ps/socket_table.h"
#include "sys/privileged/ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/proc_root.h"
#include "core/text/ascii.h"
#include "log/log.h"
#include "sys/ps/fields.h"
#include "sys/ps/listen_table.h"
#include "sys/ps/proc_reads.h"

namespace sys::ps {

// A growable array of numbers that is written in place beyond its size,
// up to its capacity, without first being cleared.
class SpanBuffer {
 public:
  size_t size() const { return size_; }
  const uint32_t* data() const { return data_.get(); }
  void Reserve(size_t cap) {
    if (cap <= cap_) return;
    auto bigger = std::make_unique_for_overwrite<uint32_t[]>(cap);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(uint32_t));
    data_ = std::move(bigger);
    cap_ = cap;
  }
  // Room for n more numbers after the current size.
  uint32_t* Room(size_t n) {
    if (size_ + n > cap_) Reserve(std::max(2 * cap_, size_ + n));
    return data_.get() + size_;
  }
  void Commit(size_t n) { size_ += n; }

 private:
  std::unique_ptr<uint32_t[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The text behind a table read from one file: the chunks read, which hold
// whole lines only, the field spans of all rows, and the rows.
struct TableBlock {
  std::vector<std::unique_ptr<char[]>> chunks;
  SpanBuffer spans;  // (offset in line, length) per field
  std::vector<SocketRow> rows;
};

class SocketTableBuilder {
 public:
  // The row of `line` whose `count` fields are the spans from `first` on.
  static void AddRow(TableBlock& block, const char* line, size_t first, size_t count) {
    SocketRow& row = block.rows.emplace_back();
    row.line_ = line;
    row.first_ = static_cast<uint32_t>(first);
    row.count_ = static_cast<uint32_t>(count);
  }
  // Once no more spans are added: points the rows at them.
  static SocketTable Finish(std::shared_ptr<TableBlock> block) {
    SocketTable t;
    if (block->rows.empty()) return t;
    t.rows_.reserve(block->rows.size());
    for (SocketRow& row : block->rows) {
      row.spans_ = block->spans.data() + row.first_;
      t.rows_.push_back(&row);
    }
    t.storage_.push_back(std::move(block));
    return t;
  }
  static void Append(SocketTable& to, const SocketTable& from) {
    to.storage_.insert(to.storage_.end(), from.storage_.begin(), from.storage_.end());
    to.rows_.insert(to.rows_.end(), from.rows_.begin(), from.rows_.end());
  }
  static void ShareStorage(SocketTable& to, const SocketTable& from) {
    to.storage_ = from.storage_;
  }
  static void AddShared(SocketTable& to, const SocketRow* row) { to.rows_.push_back(row); }
};

std::vector<std::string> SocketRow::Texts() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.emplace_back((*this)[i]);
  return out;
}

namespace {

// The fuzz configuration reads in chunks 1,024 times smaller, so that short
// inputs reach every growth path.
#ifdef DZ_FUZZ_CHUNKS
constexpr size_t kTableBufferSize = 256;
#else
constexpr size_t kTableBufferSize = 256 * 1024;
#endif
constexpr size_t kMinFields = 10;
constexpr size_t kShortestLine = 100;  // of the kernel's rows
constexpr size_t kBytesPerSpan = 4;    // 17 fields (34 spans) in 149 or more bytes
constexpr size_t kSpareSpans = 512;

struct Chunk {
  std::unique_ptr<char[]> data;
  size_t size;  // bytes of whole lines
};

// Reads the whole file into chunks of whole lines, each read filling the
// rest of the current chunk. A line cut by the end of a chunk moves to the
// next one: 256 KiB, doubled for as long as that line would fill it, so
// lines of any length are read whole. The first failing read (end of file
// included) ends the input; an unfinished last line is dropped.
std::vector<Chunk> ReadLines(int fd) {
  // Every chunk has kLinePadding readable, initialised bytes after the data.
  auto allocate = [](size_t cap) {
    auto buf = std::make_unique_for_overwrite<char[]>(cap + internal::kLinePadding);
    std::memset(buf.get() + cap, 0, internal::kLinePadding);
    return buf;
  };
  std::vector<Chunk> chunks;
  size_t cap = kTableBufferSize;
  auto buf = allocate(cap);
  size_t filled = 0;
  size_t lineStart = 0;  // the first byte after the last line feed
  for (;;) {
    ssize_t n = core::os::ReadSome(fd, buf.get() + filled, cap - filled);
    if (n <= 0) break;
    const char* from = buf.get() + filled;
    filled += static_cast<size_t>(n);
    if (const void* lf = ::memrchr(from, '\n', static_cast<size_t>(n))) {
      lineStart = static_cast<size_t>(static_cast<const char*>(lf) - buf.get()) + 1;
    }
    if (filled < cap) continue;
    size_t rest = filled - lineStart;
    size_t nextCap = kTableBufferSize;
    while (nextCap <= rest) nextCap *= 2;
    auto next = allocate(nextCap);
    std::memcpy(next.get(), buf.get() + lineStart, rest);
    if (lineStart > 0) chunks.push_back({std::move(buf), lineStart});
    buf = std::move(next);
    cap = nextCap;
    filled = rest;
    lineStart = 0;
  }
  if (lineStart > 0) {
    std::memset(buf.get() + filled, 0, internal::kLinePadding);
    chunks.push_back({std::move(buf), lineStart});
  }
  return chunks;
}

// A line with fewer than 10 fields is dropped silently when it is blank or
// holds one or two fields "0".
bool IsSilentShortLine(std::string_view line, const uint32_t* spans, size_t count) {
  if (count > 2) return false;
  for (size_t i = 0; i < count; ++i) {
    if (spans[2 * i + 1] != 1 || line[spans[2 * i]] != '0') return false;
  }
  return true;
}

}  // namespace

void internal::dropShortLine(const std::string& path, int64_t lineNo, std::string_view line,
                             const uint32_t* spans, size_t count, const std::string& header) {
  if (IsSilentShortLine(line, spans, count)) return;
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    texts.emplace_back(line.substr(spans[2 * i], spans[2 * i + 1]));
  }
  logging::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, lineNo, line,
                 texts, header, core::MaybeError());
}

// The table files come from procReads(): <root>/net/tcp{,6} are the
// helper's own, <root>/<pid>/net/tcp{,6} (and sockstat{,6}) a process's.
// Any other path is opened here.
OpenedFile internal::openNetFile(const std::string& path) {
  constexpr std::pair<std::string_view, ProcFile> kNames[] = {
      {"/net/tcp", ProcFile::kTcp},
      {"/net/tcp6", ProcFile::kTcp6},
      {"/net/sockstat", ProcFile::kSockstat},
      {"/net/sockstat6", ProcFile::kSockstat6},
  };
  std::string_view rest(path);
  const std::string& root = core::os::ProcRoot();
  if (rest.starts_with(root)) {
    rest.remove_prefix(root.size());
    for (const auto& [name, file] : kNames) {
      if (!rest.ends_with(name)) continue;
      std::string_view pid = rest.substr(0, rest.size() - name.size());
      if (pid.empty()) return procReads().OpenOwn(file);
      if (pid.starts_with('/')) {
        if (std::optional<uint64_t> n = core::text::ParseDecimal(pid.substr(1))) {
          return procReads().Open(*n, file);
        }
      }
    }
  }
  return core::os::OpenRead(path);
}

core::os::UniqueFd openSocketTable(const std::string& path) {
  OpenedFile file = internal::openNetFile(path);
  if (file.failed()) {
    core::Error err = core::os::PathError("open", path, file.error().code());
    logging::Debugln("Warning: unable to open", path, ":", err);
    return core::os::UniqueFd();
  }
  return std::move(*file);
}

SocketTable getSocketsData(const std::string& path) {
  core::os::UniqueFd fd = openSocketTable(path);
  if (!fd.valid()) return {};
  std::vector<Chunk> chunks = ReadLines(fd.get());

  // Room for the rows and spans of a kernel table, whose lines are 100 to
  // 180 bytes long with 17 fields; other shapes grow the arrays as needed.
  size_t bytes = 0;
  for (const Chunk& c : chunks) bytes += c.size;
  auto block = std::make_shared<TableBlock>();
  block->rows.reserve(bytes / kShortestLine + 1);
  block->spans.Reserve(bytes / kBytesPerSpan + kSpareSpans);

  std::string header;
  bool haveHeader = false;
  int64_t lineNo = 0;
  for (Chunk& chunk : chunks) {
    const size_t rowsBefore = block->rows.size();
    const char* p = chunk.data.get();
    const char* end = p + chunk.size;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      std::string_view line(p, static_cast<size_t>(lf - p) + 1);
      p = lf + 1;
      if (!haveHeader) {  // not examined; kept for the warning below
        header.assign(line);
        haveHeader = true;
        continue;
      }
      ++lineNo;
      const size_t first = block->spans.size();
      uint32_t* spans = block->spans.Room(line.size() + 2);
      const size_t count = internal::SplitSpans(line, spans);
      if (count >= kMinFields) {
        block->spans.Commit(2 * count);
        SocketTableBuilder::AddRow(*block, line.data(), first, count);
        continue;
      }
      internal::dropShortLine(path, lineNo, line, spans, count, header);
    }
    // Rows point into the chunk; one without rows is not kept.
    if (block->rows.size() > rowsBefore) block->chunks.push_back(std::move(chunk.data));
  }
  return SocketTableBuilder::Finish(std::move(block));
}

namespace {
SocketTable ReadPair(const std::string& dir) {
  SocketTable table = getSocketsData(dir + "/tcp");
  SocketTableBuilder::Append(table, getSocketsData(dir + "/tcp6"));
  return table;
}
}  // namespace

SocketTable GetAllSocketData() { return ReadPair(core::os::ProcRoot() + "/net"); }

SocketTable GetProcessSocketData(ns_pid pid) { return ReadPair(core::os::PidPath(pid, "/net")); }

SocketTable SelectSockets(const SocketTable& table, const SocketFilter& filter) {
  SocketTable out;
  SocketTableBuilder::ShareStorage(out, table);
  for (const SocketRow* row : table) {
    bool match = true;
    for (const auto& [column, want] : filter) {
      if (column < 0 || static_cast<size_t>(column) >= row->size() ||
          (*row)[static_cast<size_t>(column)] != want) {
        match = false;
        break;
      }
    }
    if (match) SocketTableBuilder::AddShared(out, row);
  }
  return out;
}

}  // namespace sys::ps
