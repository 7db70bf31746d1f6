#include "sys/ps/ps_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
  out.clear();
  const char* data = line.data();
  const size_t n = line.size();
  size_t i = 0;
  size_t runeLen = 1;
  while (i < n) {
    // Skip white space.
    while (i < n) {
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
    // One field.
    size_t start = i;
    while (i < n) {
      uint8_t cls = kClass[static_cast<unsigned char>(data[i])];
      if (cls == kField) {
        ++i;
      } else if (cls == kSpace || SpaceAt(line, i, runeLen)) {
        break;
      } else {
        i += runeLen;
      }
    }
    out.emplace_back(data + start, i - start);
  }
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

// The text behind a table read from one file: the read chunks that rows
// point into, and the rows themselves.
struct TableBlock {
  std::vector<std::unique_ptr<char[]>> chunks;
  std::vector<SocketRow> rows;
};

class SocketTableBuilder {
 public:
  static void AddRow(TableBlock& block, const std::vector<std::string_view>& fields) {
    SocketRow& row = block.rows.emplace_back();
    row.fields_.assign(fields.begin(), fields.end());
  }
  static SocketTable FromBlock(std::shared_ptr<TableBlock> block) {
    SocketTable t;
    if (block->rows.empty()) return t;
    t.rows_.reserve(block->rows.size());
    for (const SocketRow& row : block->rows) t.rows_.push_back(&row);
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

std::vector<std::string> SocketRow::Texts() const {
  return std::vector<std::string>(fields_.begin(), fields_.end());
}

std::string TCPAddress::String() const {
  std::string host = xnet::IPString(ip);
  if (!zone.empty()) host += "%" + zone;
  return xnet::JoinHostPort(host, port);
}

namespace {

constexpr size_t kTableBufferSize = 256 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);  // not retried on EINTR: the descriptor is gone either way
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A line with fewer than 10 fields is dropped silently when it is blank or
// holds one or two fields "0".
bool IsSilentShortLine(const std::vector<std::string_view>& fields) {
  if (fields.size() > 2) return false;
  for (std::string_view f : fields) {
    if (f != "0") return false;
  }
  return true;
}

// Splits the data lines of one table file into `block` and warns about
// malformed ones.
class TableParser {
 public:
  TableParser(const std::string& path, TableBlock& block) : path_(path), block_(block) {}

  // Takes one line, line feed included. Views into `line` are kept in the
  // block when the line becomes a row; returns whether it did.
  bool Line(std::string_view line) {
    if (!haveHeader_) {
      header_.assign(line);
      haveHeader_ = true;
      return false;
    }
    ++lineNo_;
    internal::SplitFields(line, fields_);
    if (fields_.size() >= 10) {
      SocketTableBuilder::AddRow(block_, fields_);
      return true;
    }
    if (!IsSilentShortLine(fields_)) {
      std::vector<std::string> texts(fields_.begin(), fields_.end());
      logging::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path_, lineNo_,
                     line, texts, header_, core::MaybeError());
    }
    return false;
  }

 private:
  const std::string& path_;
  TableBlock& block_;
  bool haveHeader_ = false;
  std::string header_;
  int64_t lineNo_ = 0;
  std::vector<std::string_view> fields_;
};

}  // namespace

// The file is read in chunks of 256 KiB that become the table's text: rows
// point into them, so nothing is copied per field. A line cut by the end of
// a chunk moves to the next one; a chunk that holds no row is dropped.
SocketTable getSocketsData(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    core::Error err = core::os::PathError("open", path, errno);
    logging::Debugln("Warning: unable to open", path, ":", err);
    return {};
  }
  auto block = std::make_shared<TableBlock>();
  TableParser parser(path, *block);

  size_t cap = kTableBufferSize;
  auto chunk = std::make_unique<char[]>(cap);
  bool chunkUsed = false;
  size_t start = 0;  // the first byte of the current, unfinished line
  size_t filled = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.get() + filled, cap - filled);
    if (n < 0 && errno == EINTR) continue;
    // The end of the file or a read error ends the table; an unfinished
    // last line is not used.
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
    while (const void* lf = std::memchr(chunk.get() + start, '\n', filled - start)) {
      size_t end = static_cast<size_t>(static_cast<const char*>(lf) - chunk.get()) + 1;
      if (parser.Line(std::string_view(chunk.get() + start, end - start))) chunkUsed = true;
      start = end;
    }
    if (filled < cap) continue;
    // The chunk is full: carry the unfinished line over to a new one, twice
    // as large when that line alone fills this one.
    size_t rest = filled - start;
    size_t newCap = rest == cap ? 2 * cap : kTableBufferSize;
    auto next = std::make_unique<char[]>(newCap);
    std::memcpy(next.get(), chunk.get() + start, rest);
    if (chunkUsed) block->chunks.push_back(std::move(chunk));
    chunk = std::move(next);
    cap = newCap;
    chunkUsed = false;
    start = 0;
    filled = rest;
  }
  if (chunkUsed) block->chunks.push_back(std::move(chunk));
  return SocketTableBuilder::FromBlock(std::move(block));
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

// The entry names of `dir` without "." and "..", sorted as byte strings.
// Each entry is looked up without following links; one that has vanished
// meanwhile (a descriptor closed during the listing) is left out.
core::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::os::PathError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return core::os::PathError("fdopendir", dir, err);
  }
  std::vector<std::string> names;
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
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      int err = errno;
      ::closedir(d);
      return core::os::PathError("lstat", dir + e->d_name, err);
    }
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> getOpenFiles(ns_pid pid) {
  std::string dir = core::os::ProcRoot() + "/" + std::to_string(pid) + "/fd/";
  auto names = ListDir(dir);
  if (!names.ok()) {
    logging::Warnln("Error opening ", dir, ":", names.error());
    return {};
  }
  std::vector<std::string> targets;
  targets.reserve(names->size());
  for (const std::string& name : *names) {
    auto target = core::os::Readlink(dir + name);
    if (target.ok()) targets.push_back(std::move(target).value());
  }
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
