#include "sys/ps/ps_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/proc_root.h"
#include "core/os/readlink.h"
#include "core/text/format.h"
#include "log/log.h"
#include "xnet/parse_ip.h"

namespace ps {

bool dentCountWorks = true;

// ---- White space ----

namespace internal {
namespace {

// Byte classes for splitting: ordinary field bytes, ASCII white space, and
// bytes that start (or continue) a multi-byte sequence.
enum : uint8_t { kField = 0, kSpace = 1, kMulti = 2 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (unsigned b = 0x80; b < 256; ++b) c[b] = kMulti;
  for (char b : std::string_view("\t\n\v\f\r ")) c[static_cast<unsigned char>(b)] = kSpace;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

// The length of the white-space character at s[i], or 0 when there is
// none there. Invalid UTF-8 counts as one field byte.
size_t SpaceAt(std::string_view s, size_t i, size_t& runeLen) {
  auto c = static_cast<unsigned char>(s[i]);
  if (kClass[c] != kMulti) {
    runeLen = 1;
    return kClass[c] == kSpace ? 1 : 0;
  }
  auto [r, n] = text::DecodeRune(s.substr(i));
  runeLen = n;
  return IsSpaceRune(r) ? n : 0;
}

// Readable bytes that must follow a line handed to SplitSpans, so that it
// can load whole 16-byte blocks.
constexpr size_t kLinePadding = 16;

// The splitters write each field as two numbers, its offset in the line
// and its length, to `out`, which has room for line.size() + 2 numbers (a
// line of n bytes has at most (n + 1) / 2 fields). They return the number
// of fields.

// Any content, one character at a time.
size_t SplitGeneric(std::string_view line, uint32_t* out) {
  const char* data = line.data();
  const size_t n = line.size();
  uint32_t* w = out;
  size_t i = 0;
  size_t runeLen = 1;
  while (i < n) {
    while (i < n) {  // white space
      uint8_t cls = kClass[static_cast<unsigned char>(data[i])];
      if (cls == kField) break;
      if (cls == kSpace) {
        ++i;
      } else if (size_t sp = SpaceAt(line, i, runeLen)) {
        i += sp;
      } else {
        break;
      }
    }
    if (i >= n) break;
    size_t start = i;
    while (i < n) {  // one field
      uint8_t cls = kClass[static_cast<unsigned char>(data[i])];
      if (cls == kField) {
        ++i;
      } else if (cls == kSpace || SpaceAt(line, i, runeLen)) {
        break;
      } else {
        i += runeLen;
      }
    }
    w[0] = static_cast<uint32_t>(start);
    w[1] = static_cast<uint32_t>(i - start);
    w += 2;
  }
  return static_cast<size_t>(w - out) / 2;
}

#if defined(__SSE2__)
// ASCII lines, sixteen bytes at a time: per block, a mask of the bytes that
// begin a field and one of the bytes that end one. Returns SIZE_MAX when
// the line holds a byte that is not ASCII.
// REQUIRES: the 15 bytes after the line can be read (kLinePadding).
size_t SplitAscii(std::string_view line, uint32_t* out) {
  const char* p = line.data();
  const size_t n = line.size();
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i below = _mm_set1_epi8('\t' - 1);
  const __m128i above = _mm_set1_epi8('\r' + 1);
  uint32_t* starts = out;    // even slots: offsets
  uint32_t* ends = out + 1;  // odd slots: end offsets, lengths later
  uint32_t carry = 0;        // whether the previous block ended inside a field
  for (size_t base = 0; base < n; base += 16) {
    // Bytes past the end of the line count as white space.
    const uint32_t valid = n - base >= 16 ? 0xFFFFu : (1u << (n - base)) - 1;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + base));
    if ((static_cast<uint32_t>(_mm_movemask_epi8(v)) & valid) != 0) return SIZE_MAX;
    __m128i sp = _mm_or_si128(_mm_cmpeq_epi8(v, blank),
                              _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above)));
    const uint32_t field = ~static_cast<uint32_t>(_mm_movemask_epi8(sp)) & valid;
    const uint32_t before = (field << 1 | carry) & 0xFFFFu;  // bit k: byte k-1 is a field byte
    uint32_t begin = field & ~before;
    uint32_t finish = ~field & before & 0xFFFFu;
    carry = field >> 15;
    const auto at = static_cast<uint32_t>(base);
    for (; begin; begin &= begin - 1, starts += 2) *starts = at + static_cast<uint32_t>(__builtin_ctz(begin));
    for (; finish; finish &= finish - 1, ends += 2) *ends = at + static_cast<uint32_t>(__builtin_ctz(finish));
  }
  if (carry) {
    *ends = static_cast<uint32_t>(n);
    ends += 2;
  }
  const size_t count = static_cast<size_t>(starts - out) / 2;
  for (size_t i = 0; i < count; ++i) out[2 * i + 1] -= out[2 * i];
  return count;
}
#endif

// REQUIRES: as SplitAscii.
size_t SplitSpans(std::string_view line, uint32_t* out) {
#if defined(__SSE2__)
  if (size_t count = SplitAscii(line, out); count != SIZE_MAX) return count;
#endif
  return SplitGeneric(line, out);
}

}  // namespace

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void SplitFields(std::string_view line, std::vector<std::string_view>& out) {
  std::string padded(line);
  padded.append(kLinePadding, ' ');
  std::vector<uint32_t> spans(line.size() + 2);
  size_t count = SplitSpans(std::string_view(padded.data(), line.size()), spans.data());
  out.clear();
  for (size_t i = 0; i < count; ++i) out.push_back(line.substr(spans[2 * i], spans[2 * i + 1]));
}

std::string_view TrimSpace(std::string_view s) {
  size_t runeLen = 1;
  while (!s.empty()) {
    size_t sp = SpaceAt(s, 0, runeLen);
    if (sp == 0) break;
    s.remove_prefix(sp);
  }
  while (!s.empty()) {
    auto last = static_cast<unsigned char>(s.back());
    if (kClass[last] != kMulti) {
      if (kClass[last] != kSpace) break;
      s.remove_suffix(1);
      continue;
    }
    // The last character starts at most three continuation bytes back; a
    // tail that does not decode as one character is not white space.
    size_t start = s.size() - 1;
    size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = text::DecodeRune(s.substr(start));
    if (start + n != s.size() || !IsSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace internal

// ---- Socket tables ----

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
  static void ShareStorage(SocketTable& to, const SocketTable& from) { to.storage_ = from.storage_; }
  static void AddShared(SocketTable& to, const SocketRow* row) { to.rows_.push_back(row); }
};

std::vector<std::string_view> SocketRow::fields() const {
  std::vector<std::string_view> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.push_back((*this)[i]);
  return out;
}

std::vector<std::string> SocketRow::Texts() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (size_t i = 0; i < count_; ++i) out.emplace_back((*this)[i]);
  return out;
}

std::string TCPAddress::String() const {
  std::string host = xnet::IPString(ip);
  if (!zone.empty()) host += "%" + zone;
  return xnet::JoinHostPort(host, port);
}

namespace {

constexpr size_t kTableBufferSize = 256 * 1024;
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
    ssize_t n = ::read(fd, buf.get() + filled, cap - filled);
    if (n < 0 && errno == EINTR) continue;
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

SocketTable getSocketsData(const std::string& path) {
  core::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    core::Error err = core::os::PathError("open", path, errno);
    logging::Debugln("Warning: unable to open", path, ":", err);
    return {};
  }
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
      if (!IsSilentShortLine(line, spans, count)) {
        std::vector<std::string> texts;
        for (size_t i = 0; i < count; ++i) {
          texts.emplace_back(line.substr(spans[2 * i], spans[2 * i + 1]));
        }
        logging::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, lineNo,
                       line, texts, header, core::MaybeError());
      }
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

SocketTable GetProcessSocketData(ns_pid pid) {
  return ReadPair(core::os::ProcRoot() + "/" + std::to_string(pid) + "/net");
}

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

// ---- Addresses ----

void reverseBytes(std::span<uint8_t> bytes) { std::reverse(bytes.begin(), bytes.end()); }

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::vector<uint8_t>> parseIPFromProc(std::string_view text) {
  // Only the two lengths the kernel prints; checked first so that other
  // texts cost nothing.
  if (text.size() != 8 && text.size() != 32) return std::nullopt;
  std::vector<uint8_t> ip(text.size() / 2);
  for (size_t i = 0; i < ip.size(); ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ip[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The kernel prints 32-bit words in the host's (little-endian) order: one
  // word for IPv4, four for IPv6.
  for (size_t word = 0; word < ip.size(); word += 4) {
    reverseBytes(std::span<uint8_t>(ip).subspan(word, 4));
  }
  return ip;
}

std::optional<TCPAddress> parseAddrFromProc(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto ip = parseIPFromProc(text.substr(0, colon));
  std::string_view portText = text.substr(colon + 1);
  if (portText.empty()) return std::nullopt;
  uint32_t port = 0;
  for (char c : portText) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<uint32_t>(d);
    if (port > 0xFFFF) return std::nullopt;
  }
  if (!ip) return std::nullopt;
  TCPAddress addr;
  addr.ip = std::move(*ip);
  addr.port = static_cast<uint16_t>(port);
  return addr;
}

// ---- Descriptors ----

namespace {

// The entry names of `dir` except "." and "..", sorted as byte strings,
// kept in one buffer: a process may have tens of thousands of descriptors.
class NameList {
 public:
  void Add(std::string_view name) {
    offsets_.push_back(static_cast<uint32_t>(chars_.size()));
    chars_.append(name);
    chars_ += '\0';
  }
  void Sort() {
    std::sort(offsets_.begin(), offsets_.end(),
              [this](uint32_t a, uint32_t b) { return Name(a) < Name(b); });
  }
  size_t size() const { return offsets_.size(); }
  std::string_view operator[](size_t i) const { return Name(offsets_[i]); }

 private:
  std::string_view Name(uint32_t off) const { return chars_.c_str() + off; }
  std::string chars_;
  std::vector<uint32_t> offsets_;
};

core::Result<NameList> ListDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::os::PathError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return core::os::PathError("fdopendir", dir, err);
  }
  NameList names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return core::os::PathError("readdirent", dir, err);
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // No status query per entry: a descriptor closed since the listing
    // fails its link read and is left out there, and on a process with
    // thousands of descriptors the queries cost a fifth of a request.
    names.Add(e->d_name);
  }
  ::closedir(d);
  names.Sort();
  return names;
}

}  // namespace

void forEachOpenFile(ns_pid pid, const std::function<void(const std::string&)>& visit) {
  std::string dir = core::os::ProcRoot() + "/" + std::to_string(pid) + "/fd/";
  auto names = ListDir(dir);
  if (!names.ok()) {
    logging::Warnln("Error opening ", dir, ":", names.error());
    return;
  }
  std::string path = dir;
  for (size_t i = 0; i < names->size(); ++i) {
    path.resize(dir.size());
    path += (*names)[i];
    auto target = core::os::Readlink(path);
    if (target.ok()) visit(*target);
  }
}

std::vector<std::string> getOpenFiles(ns_pid pid) {
  std::vector<std::string> targets;
  forEachOpenFile(pid, [&](const std::string& target) { targets.push_back(target); });
  return targets;
}

namespace {
constexpr size_t kDentBufferSize = 256 * 1024;
constexpr long kMinRecord = 21;  // a record shorter than this cannot hold a name
constexpr size_t kRecLenOffset = 16;
}  // namespace

// Counts linux_dirent64 records in place; only the 16-bit record length at
// byte 16 of each record is read. Not reentrant: one static buffer.
uint32_t getDentCount(int fd) {
  alignas(8) static char buf[kDentBufferSize];
  uint32_t count = 0;
  long n;
  for (;;) {
    n = ::syscall(SYS_getdents64, fd, buf, kDentBufferSize);
    if (n < kMinRecord || n > static_cast<long>(kDentBufferSize)) break;
    const auto end = static_cast<size_t>(n);
    size_t pos = 0;
    for (;;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf + pos + kRecLenOffset, sizeof reclen);
      if (reclen < kMinRecord) return 0;
      pos += reclen;
      ++count;
      if (pos >= end) break;
      if (end < pos + kMinRecord) return 0;
    }
  }
  // Only a walk that ended at the end of the directory counts.
  if (count < 2 || n != 0) return 0;
  return count - 2;  // "." and ".."
}

uint32_t getFileDescriptorCount(uint32_t pid) {
  std::string dir = core::os::ProcRoot() + "/" + std::to_string(pid) + "/fdinfo/";
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (dentCountWorks) {
    uint32_t count = getDentCount(fd);
    ::close(fd);
    return count;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  uint32_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  int err = errno;
  ::closedir(d);
  return err == 0 ? count : 0;
}

void probeDentCount() {
  dentCountWorks = true;
  dentCountWorks = getFileDescriptorCount(static_cast<uint32_t>(::getpid())) != 0;
}

}  // namespace ps
