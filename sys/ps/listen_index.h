// The listening rows of one table, indexed by socket inode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/ps/listen_table.h"
#include "sys/ps/proc_address.h"

namespace sys::ps {

// Listening rows indexed by inode, built once per table so that matching
// descriptors costs one lookup each.
class ListenIndex {
 public:
  explicit ListenIndex(ListenTable rows);
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  // Whether rows came from the socket-diagnostics dump.
  bool fromDump() const { return fromDump_; }
  // How many rows hold `inode`, and the first of them in table order (null
  // when none).
  struct Hit {
    const ListenRow* row = nullptr;
    const ListenTable* table = nullptr;
    size_t count = 0;
    // The row's address; none when a text row's column 1 does not decode.
    std::optional<TCPAddress> Address() const;
    // The row's local address column as the text tables print it.
    std::string Column() const;
    // The row's fields, for a row of the text tables whose address does not
    // decode (the only kind whose line prints them); empty for others.
    std::vector<std::string> Fields() const;
  };
  Hit Find(std::string_view inode) const;
  // Whether Find was asked about an inode that the dump cannot report (more
  // than 32 bits): the answer must then come from the text tables.
  bool sawWideInode() const { return wide_; }

 private:
  // Open addressing, linear probing, at most 3/4 full, over the rows whose
  // inode is a number. A slot is the index of its inode's first row (kFree:
  // none), the number of rows with that inode and the inode's hash. Rows
  // whose inode column is matched as text are few (none in the kernel's
  // tables) and searched one by one.
  static constexpr uint32_t kFree = UINT32_MAX;
  struct Slot {
    uint32_t first = kFree;
    uint32_t count = 0;
    uint32_t hash = 0;
  };
  Hit FindText(std::string_view inode) const;

  ListenTable table_;
  bool fromDump_ = false;
  bool textInodes_ = false;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  mutable bool wide_ = false;
};

}  // namespace sys::ps
