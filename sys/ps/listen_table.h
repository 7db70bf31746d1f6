// The listening rows of a network namespace's socket tables, decoded once:
// what matching a descriptor's socket inode and the lines about it need,
// without the tables' text. A request keeps one of these per namespace it
// reads (request_tables.h), so what it holds follows the namespace's listeners,
// not its connections.
//
// The rows come from the text tables (socket_table.h) or from the
// socket-diagnostics dump (sock_diag.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/file.h"
#include "sys/ps/proc_address.h"
#include "sys/ps/proc_reads.h"
#include "sys/ps/sock_diag.h"
#include "sys/ps/socket_table.h"

namespace sys::ps {

// One listening socket.
struct ListenRow {
  static constexpr uint32_t kNoRaw = UINT32_MAX;

  uint64_t inode = 0;            // the inode column's number, unless inodeIsText
  std::array<uint8_t, 16> ip{};  // network order; the first 4 bytes for AF_INET
  uint16_t port = 0;
  uint8_t family = 0;  // AF_INET or AF_INET6; 0 when the address column does not decode
  bool fromDump = false;
  // The inode column is not a plain decimal number (no sign, no leading
  // zero, 64 bits): it is matched as text, raw's inode.
  bool inodeIsText = false;
  uint32_t raw = kNoRaw;  // index of the row's texts in ListenTable::raw
};

// The texts of a text-table row, kept only for the rows that need them: one
// whose address column does not decode (the lines print the column and the
// row) or whose inode column is matched as text.
struct RawListenRow {
  std::string inode;                // column 9
  std::string column;               // column 1
  std::vector<std::string> fields;  // the whole row
};

class ListenTable {
 public:
  const std::vector<ListenRow>& rows() const { return rows_; }
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const RawListenRow* Raw(const ListenRow& row) const {
    return row.raw == ListenRow::kNoRaw ? nullptr : &raw_[row.raw];
  }

  // A row of the text tables, as its fields (at least 10); the caller has
  // checked that its state column is "0A".
  void AddTextRow(const std::string_view* fields, size_t count);
  void AddDumpRow(const DiagRow& row);
  void Reserve(size_t rows) { rows_.reserve(rows); }
  void Append(const ListenTable& other);
  // Drops the rows from `from` on.
  void Truncate(size_t from);

  // Whether two of the rows from `from` on hold one inode.
  bool RepeatsAnInode(size_t from) const;
  // Of the rows from `from` on that repeat an earlier one of them exactly
  // (the same inode and the same address), only the first stays: the
  // kernel listed one socket twice. Rows of one inode that differ all stay.
  void DropIdenticalRepeats(size_t from);

  // The row's address; none when its address column does not decode.
  static std::optional<TCPAddress> Address(const ListenRow& row);
  // The row's address column: as read for a text row whose address does
  // not decode, otherwise as the kernel prints it ("0100007F:0CEA").
  std::string Column(const ListenRow& row) const;

 private:
  std::vector<ListenRow> rows_;
  std::vector<RawListenRow> raw_;
};

// The rows of `table` whose state column is "0A", in table order.
ListenTable listenTableFrom(const SocketTable& table);

// The listening rows of one table file read from the open descriptor `fd`
// (`path` names it in warnings), appended to `out`. The kernel prints a
// table's listening sockets before any other row, so the file is read in
// chunks of 16 KiB, doubling up to 256 KiB, and reading stops at the first
// row whose state is neither 0A (listening) nor 07 or 03 (which older
// kernels, and a listener closed while the table is printed, show among
// the listeners). Lines are read and warned about as getSocketsData does.
// Only the kernel's own tables have that order: files of a fixture tree
// are read whole (readListeningTables).
void readListeningRows(int fd, const std::string& path, ListenTable& out);

// How often one table file is read, at most, while it lists an inode twice.
inline constexpr int kTableReads = 3;

// The listening rows of one table file, appended to `out`. With the default
// /proc root the file is opened (openSocketTable) and read by
// readListeningRows; with any other root it is read whole by
// getSocketsData and its "0A" rows kept.
//
// The kernel's walk of the listening hash is no snapshot: while listeners
// come and go it can list a socket twice. A read that lists an inode twice
// is dropped and the file read again, up to kTableReads times; when the
// last read still repeats one, its identical repeats count as one socket
// (DropIdenticalRepeats), and an inode with two different rows stays, to
// be refused by the matching. Without a repeat the first read stands.
void readListeningTable(const std::string& path, ListenTable& out);

// The listening rows of the two tables under `dir` (a "net" directory):
// tcp, then tcp6, each read by readListeningTable unless the namespace
// holds no TCP socket of its family at all (tableFamilyIsEmpty): the kernel
// prints a table's listeners and then walks its whole established hash,
// every namespace's connections included, when no row of the namespace's
// stops it, and that walk is most of a table's cost.
ListenTable readListeningTables(const std::string& dir);

// Whether `sockstat` (the text of a namespace's net/sockstat or sockstat6)
// says that the namespace has no socket of the family whose line begins
// with `key` ("TCP:", "TCP6:"): "TCP: inuse 0 ...". False for any other
// text.
bool tableFamilyIsEmpty(std::string_view sockstat, std::string_view key);

// Opens a table file for reading; on failure logs the line that
// getSocketsData logs, "Warning: unable to open <path> : <error>", at
// DEBUG and gives an invalid descriptor.
core::os::UniqueFd openSocketTable(const std::string& path);

// End of public API.

namespace internal {

// Opens a file of a "net" directory for reading: the table files and
// sockstat{,6} under ProcRoot() through procReads() (the helper's own
// tables by OpenOwn, a process's by Open), any other path directly.
OpenedFile openNetFile(const std::string& path);

// The number `text` stands for when `text` is that number's own decimal
// form (digits, no sign, no leading zero, 64 bits), so that equal texts
// and equal numbers agree; otherwise none.
std::optional<uint64_t> plainDecimal(std::string_view text);

// Shared by the two table readers (socket_table.cc): a data line with
// fewer than 10 fields, given as its field spans (offset and length, see
// SplitSpans), is dropped with the warning
//   "Error parsing %s line %d [%q]->%v with header [%q]: %v"
// unless it is blank or holds one or two fields "0".
void dropShortLine(const std::string& path, int64_t lineNo, std::string_view line,
                   const uint32_t* spans, size_t count, const std::string& header);

}  // namespace internal
}  // namespace sys::ps
