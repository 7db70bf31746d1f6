// Readers of the kernel's TCP socket tables, of a process's descriptor
// links and of descriptor counts. Paths under /proc take their root from
// core::os::ProcRoot(), so that tests can point them at a fixture tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ps {

using ns_pid = uint64_t;
using ns_inode = uint64_t;

// One data line of a socket table, split at white space. Fields are views
// into text owned by the table the row came from; a row stays valid for as
// long as any SocketTable that holds it.
class SocketRow {
 public:
  size_t size() const { return count_; }
  // REQUIRES: i < size()
  std::string_view operator[](size_t i) const {
    return std::string_view(line_ + spans_[2 * i], spans_[2 * i + 1]);
  }
  // The fields as views, made on each call.
  std::vector<std::string_view> fields() const;
  // The fields as owned texts, for printing ("%v" gives "[f0 f1 ...]").
  std::vector<std::string> Texts() const;

 private:
  friend class SocketTableBuilder;
  const char* line_ = nullptr;
  const uint32_t* spans_ = nullptr;  // offset and length of each field in line_
  uint32_t first_ = 0;               // index of the row's first span while building
  uint32_t count_ = 0;
};

// An ordered list of shared rows. Copies and selections share the rows and
// the text behind them; nothing is copied per field.
class SocketTable {
 public:
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const SocketRow& operator[](size_t i) const { return *rows_[i]; }
  auto begin() const { return rows_.begin(); }  // iterates const SocketRow*
  auto end() const { return rows_.end(); }

 private:
  friend class SocketTableBuilder;
  std::vector<std::shared_ptr<const void>> storage_;  // keeps text and rows alive
  std::vector<const SocketRow*> rows_;
};

// Column index (0 to 9) to the exact text that column must hold.
using SocketFilter = std::map<int, std::string>;

struct TCPAddress {
  std::vector<uint8_t> ip;  // 4 or 16 bytes, network order
  uint16_t port = 0;
  std::string zone;         // always empty here
  // 127.0.0.1:3306, [::1]:22; IPv4-mapped addresses print as dotted quads.
  std::string String() const;
};

SocketTable getSocketsData(const std::string& path);
SocketTable GetAllSocketData();                 // <root>/net/tcp, then tcp6
SocketTable GetProcessSocketData(ns_pid pid);   // <root>/<pid>/net/tcp, then tcp6
SocketTable SelectSockets(const SocketTable& table, const SocketFilter& filter);

std::optional<TCPAddress> parseAddrFromProc(std::string_view text);
std::optional<std::vector<uint8_t>> parseIPFromProc(std::string_view text);
void reverseBytes(std::span<uint8_t> bytes);

// Targets of <root>/<pid>/fd/* sorted by entry name as byte strings.
std::vector<std::string> getOpenFiles(ns_pid pid);

// Descriptor counting (start-up probe only).
extern bool dentCountWorks;
uint32_t getDentCount(int fd);
uint32_t getFileDescriptorCount(uint32_t pid);
void probeDentCount();  // the start-up probe

// End of public API.

namespace internal {

// White space as Unicode defines it: the ASCII spaces \t \n \v \f \r and
// blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool IsSpaceRune(int32_t r);
// Splits `line` at runs of white space into `out` (cleared first); leading
// and trailing white space give no empty fields. Bytes that are not valid
// UTF-8 are field bytes.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);
// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace internal
}  // namespace ps
