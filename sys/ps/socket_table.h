// The kernel's TCP socket tables, read whole into shared rows. Paths under
// /proc take their root from core::os::ProcRoot() (<root> below), so that
// tests can point them at a fixture tree. Nothing is cached: every call
// reads afresh. The rows are split into fields by the text helpers of
// fields.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/privileged/ids.h"

namespace sys::ps {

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

}  // namespace sys::ps
