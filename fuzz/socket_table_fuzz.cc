// Feeds arbitrary bytes to the socket-table reader as the content of a table
// file, and every row's address columns to the address decoder.
//
// The fuzz configuration builds the readers with chunks of bytes where the
// helper's are KiB (16 bytes doubling up to 256, 256 for the whole-table
// read), so that inputs of a few hundred bytes reach lines longer than the
// largest chunk and every growth path.
//
// Checks: the rows are exactly the line-feed-terminated lines after the
// header that a plain character-by-character split gives 10 or more fields,
// field for field; a selection by a row's own state keeps that row; a
// decoded address prints in the bind-string normal form and encodes back to
// the column's digits; the listening-rows reader keeps the "0A" rows up to
// the first row that is no listener, decoded as the address decoder does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"
#include "sys/ps/fields.h"
#include "sys/ps/listen_table.h"
#include "sys/ps/proc_address.h"
#include "sys/ps/socket_table.h"
#include "xnet/parse_ip.h"

namespace {

// The reference splitter: one character at a time, Unicode white space.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < line.size()) {
    auto [r, n] = core::text::DecodeRune(line.substr(i));
    if (sys::ps::internal::IsSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

std::vector<std::vector<std::string_view>> ExpectedRows(std::string_view content) {
  std::vector<std::vector<std::string_view>> rows;
  size_t pos = content.find('\n');
  if (pos == std::string_view::npos) return rows;
  ++pos;
  for (;;) {
    size_t lf = content.find('\n', pos);
    if (lf == std::string_view::npos) break;
    auto fields = Fields(content.substr(pos, lf + 1 - pos));
    if (fields.size() >= 10) rows.push_back(std::move(fields));
    pos = lf + 1;
  }
  return rows;
}

void CheckAddress(std::string_view column) {
  auto addr = sys::ps::parseAddrFromProc(column);
  size_t colon = column.find(':');
  if (!addr) return;
  if (colon == std::string_view::npos) __builtin_trap();
  std::string_view ipText = column.substr(0, colon);
  std::string_view portText = column.substr(colon + 1);
  if (addr->ip.size() * 2 != ipText.size() || (addr->ip.size() != 4 && addr->ip.size() != 16)) {
    __builtin_trap();
  }
  // Back to the kernel's notation: 32-bit words in little-endian order.
  for (size_t i = 0; i < addr->ip.size(); ++i) {
    uint8_t b = addr->ip[(i / 4) * 4 + 3 - i % 4];
    if (core::text::HexDigitValue(ipText[2 * i]) != b >> 4 ||
        core::text::HexDigitValue(ipText[2 * i + 1]) != (b & 0xF)) {
      __builtin_trap();
    }
  }
  uint32_t port = 0;
  for (char c : portText) port = port << 4 | static_cast<uint32_t>(core::text::HexDigitValue(c));
  if (portText.empty() || port != addr->port) __builtin_trap();
  std::string s = addr->String();
  if (xnet::GetBindStr(s) != s) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = [] {
    logging::SetSinkForTest([](std::string_view) {});
    return ::memfd_create("socket_table_fuzz", MFD_CLOEXEC);
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) __builtin_trap();

  const std::string content(reinterpret_cast<const char*>(data), size);
  if (::ftruncate(fd, 0) != 0) __builtin_trap();
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::pwrite(fd, content.data() + off, content.size() - off, static_cast<off_t>(off));
    if (n <= 0) __builtin_trap();
    off += static_cast<size_t>(n);
  }

  sys::ps::SocketTable table = sys::ps::getSocketsData(path);
  auto want = ExpectedRows(content);
  if (table.size() != want.size()) __builtin_trap();
  for (size_t i = 0; i < table.size(); ++i) {
    const sys::ps::SocketRow& row = table[i];
    if (row.size() != want[i].size()) __builtin_trap();
    for (size_t f = 0; f < row.size(); ++f) {
      if (row[f] != want[i][f]) __builtin_trap();
    }
    CheckAddress(row[1]);
    CheckAddress(row[2]);
    sys::ps::SocketTable same =
        sys::ps::SelectSockets(table, {{3, std::string(row[3])}, {9, std::string(row[9])}});
    bool found = false;
    for (const sys::ps::SocketRow* r : same) found = found || r == &row;
    if (!found) __builtin_trap();
  }
  // The listening-rows reader on the same bytes: the "0A" rows up to the
  // first row whose state is neither 0A, 07 nor 03, each as decoded.
  sys::ps::ListenTable listening;
  if (::lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
  sys::ps::readListeningRows(fd, path, listening);
  size_t next = 0;
  for (const auto& fields : want) {
    if (fields[3] != "0A") {
      if (fields[3] == "07" || fields[3] == "03") continue;
      break;
    }
    if (next >= listening.size()) __builtin_trap();
    const sys::ps::ListenRow& row = listening.rows()[next++];
    const sys::ps::RawListenRow* raw = listening.Raw(row);
    if (row.inodeIsText ? (!raw || raw->inode != fields[9])
                        : std::to_string(row.inode) != fields[9]) {
      __builtin_trap();
    }
    auto addr = sys::ps::parseAddrFromProc(fields[1]);
    auto got = sys::ps::ListenTable::Address(row);
    if (addr.has_value() != got.has_value() || (addr && addr->String() != got->String())) {
      __builtin_trap();
    }
  }
  if (next != listening.size()) __builtin_trap();

  // The decoder on the raw input as one column.
  if (size <= 64) CheckAddress(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
