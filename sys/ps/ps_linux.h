// Readers of the kernel's TCP socket tables, of a process's descriptor
// links and of descriptor counts. Paths under /proc take their root from
// core::os::ProcRoot() (<root> below), so that tests can point them at a
// fixture tree. Nothing is cached: every call reads afresh.
//
// One header for all of them; each concept has a file of its own:
// socket_table.cc (the rows, reading and selecting tables), proc_address.cc
// (the kernel's address notation), open_files.cc (descriptor links) and
// fd_count.cc (descriptor counting). The rows are split into fields by the
// text helpers of fields.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace sys::ps {

using ns_pid = uint64_t;
using ns_inode = uint64_t;

// ---- Socket tables (socket_table.cc) ----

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

// Reads one table file. The first line is the header and is not examined;
// each further line, up to and including its line feed, that splits into
// 10 or more fields becomes a row. Reading ends at the first failing read,
// end of file included, so a last line without a line feed is not used.
// Shorter lines are dropped with the warning
//   "Error parsing %s line %d [%q]->%v with header [%q]: %v"
// (data lines count from 1), except blank lines and the lines "0" and
// "0 0". A file that cannot be opened gives an empty table and the debug
// line "Warning: unable to open <path> : <error>".
SocketTable getSocketsData(const std::string& path);
// The helper's own (the host's) view: <root>/net/tcp, then <root>/net/tcp6.
SocketTable GetAllSocketData();
// The view of the network namespace `pid` lives in: <root>/<pid>/net/tcp,
// then tcp6.
SocketTable GetProcessSocketData(ns_pid pid);
// The rows whose fields equal the filter's texts byte for byte, in table
// order, shared with `table`. An empty filter selects every row.
SocketTable SelectSockets(const SocketTable& table, const SocketFilter& filter);

// ---- The kernel's address notation (proc_address.cc) ----

// A decoded address column.
struct TCPAddress {
  std::vector<uint8_t> ip;  // 4 or 16 bytes, network order
  uint16_t port = 0;
  std::string zone;  // always empty here
  // The IP's text (xnet::IPString: dotted quad for IPv4 and IPv4-mapped
  // addresses, RFC 5952 otherwise), ":" and the port; brackets around an
  // IP text with colons. 127.0.0.1:3306, [::1]:22.
  std::string String() const;
};

// Decodes an address column "IP:PORT" as the kernel prints it: the IP as 8
// or 32 hexadecimal digits of 32-bit words in the host's (little-endian)
// byte order, the port as hexadecimal up to FFFF. None for anything else;
// nothing is logged.
std::optional<TCPAddress> parseAddrFromProc(std::string_view text);
// The IP half alone: 4 or 16 bytes in network order, or none.
std::optional<std::vector<uint8_t>> parseIPFromProc(std::string_view text);
// Reverses `bytes` in place.
void reverseBytes(std::span<uint8_t> bytes);

// ---- Descriptor links (open_files.cc) ----

// The link targets of <root>/<pid>/fd/, in the order of the entry names as
// byte strings (descriptor 10 before 2). Descriptors closed meanwhile and
// links that cannot be read are left out silently. A directory that cannot
// be listed gives an empty list and the warning
//   "Error opening  <root>/<pid>/fd/ : <error>".
std::vector<std::string> getOpenFiles(ns_pid pid);
// The same targets, handed to `visit` one at a time in the same order,
// without holding them all (a process may have tens of thousands).
void forEachOpenFile(ns_pid pid, const std::function<void(const std::string&)>& visit);

// ---- Descriptor counting (fd_count.cc), used by the start-up probe only ----

// Whether getFileDescriptorCount walks raw directory records (true) or
// lists names; true until probeDentCount sets it.
extern bool dentCountWorks;
// The entries of the open directory `fd` minus "." and "..", counted from
// the raw getdents64 records in one static 256 KiB buffer. The error's code
// is the errno of a failed read, or EPROTO for a malformed or short record
// or a walk that did not reach the end. Not reentrant.
core::Result<uint32_t> getDentCount(int fd);
// The entries of <root>/<pid>/fdinfo/ without "." and "..". Counting its
// own process includes the descriptor it reads with.
core::Result<uint32_t> getFileDescriptorCount(uint32_t pid);
// Sets dentCountWorks to whether the raw count of the helper's own
// descriptors succeeds and is non-zero. Silent. Called by the package's start-up,
// initPackage (bindings.h).
void probeDentCount();

}  // namespace sys::ps
