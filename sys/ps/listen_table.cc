#include "sys/ps/listen_table.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <tuple>

#include "core/os/proc_root.h"
#include "core/text/ascii.h"
#include "sys/ps/fields.h"

namespace sys::ps {

namespace {

constexpr size_t kMinFields = 10;
// The fuzz configuration reads in chunks 1,024 times smaller, so that short
// inputs reach every growth path.
#ifdef DZ_FUZZ_CHUNKS
constexpr size_t kFirstChunk = 16;
constexpr size_t kLargestChunk = 256;
#else
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 256 * 1024;
#endif

}  // namespace

std::optional<uint64_t> internal::plainDecimal(std::string_view text) {
  // The text "0" passes, but "0101" gives no number, so it does not match inode 101.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return core::text::ParseDecimal(text);
}

void ListenTable::AddTextRow(const std::string_view* fields, size_t count) {
  ListenRow& row = rows_.emplace_back();
  std::optional<uint64_t> inode = internal::plainDecimal(fields[9]);
  std::optional<TCPAddress> addr = parseAddrFromProc(fields[1]);
  if (inode) row.inode = *inode;
  row.inodeIsText = !inode;
  if (addr) {
    row.family = addr->ip.size() == 4 ? AF_INET : AF_INET6;
    std::copy(addr->ip.begin(), addr->ip.end(), row.ip.begin());
    row.port = addr->port;
  }
  if (inode && addr) return;
  // The index is taken before the append, so it names the new entry. A row with a good address but
  // a text inode gets one too.
  row.raw = static_cast<uint32_t>(raw_.size());
  RawListenRow& raw = raw_.emplace_back();
  raw.inode = fields[9];
  raw.column = fields[1];
  raw.fields.assign(fields, fields + count);
}

void ListenTable::AddDumpRow(const DiagRow& d) {
  ListenRow& row = rows_.emplace_back();
  row.inode = d.inode;
  row.ip = d.ip;
  row.port = d.port;
  row.family = d.family;
  row.fromDump = true;
}

void ListenTable::Append(const ListenTable& other) {
  const auto shift = static_cast<uint32_t>(raw_.size());
  raw_.insert(raw_.end(), other.raw_.begin(), other.raw_.end());
  for (ListenRow row : other.rows_) {
    // With 3 entries already here, the other table's entry 0 becomes 3. kNoRaw must stay as it is,
    // or the row would seem to have texts.
    if (row.raw != ListenRow::kNoRaw) row.raw += shift;
    rows_.push_back(row);
  }
}

void ListenTable::Truncate(size_t from) {
  if (from >= rows_.size()) return;
  // A row's texts stand after those of every earlier row.
  for (size_t r = from; r < rows_.size(); ++r) {
    if (rows_[r].raw != ListenRow::kNoRaw) {
      raw_.resize(rows_[r].raw);
      break;
    }
  }
  rows_.resize(from);
}

namespace {

// The rows from `from` on, by inode (a number before any text), then in
// table order.
std::vector<size_t> ByInode(const std::vector<ListenRow>& rows,
                            const std::vector<RawListenRow>& raw, size_t from) {
  std::vector<size_t> order(rows.size() - std::min(from, rows.size()));
  std::iota(order.begin(), order.end(), from);
  auto key = [&](size_t r) {
    const ListenRow& row = rows[r];
    return std::make_tuple(
        row.inodeIsText, row.inodeIsText ? 0 : row.inode,
        row.inodeIsText ? std::string_view(raw[row.raw].inode) : std::string_view(), r);
  };
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  return order;
}

bool SameInode(const ListenRow& a, const ListenRow& b, const std::vector<RawListenRow>& raw) {
  if (a.inodeIsText != b.inodeIsText) return false;
  return a.inodeIsText ? raw[a.raw].inode == raw[b.raw].inode : a.inode == b.inode;
}

}  // namespace

bool ListenTable::RepeatsAnInode(size_t from) const {
  const std::vector<size_t> order = ByInode(rows_, raw_, from);
  for (size_t i = 1; i < order.size(); ++i) {
    if (SameInode(rows_[order[i - 1]], rows_[order[i]], raw_)) return true;
  }
  return false;
}

void ListenTable::DropIdenticalRepeats(size_t from) {
  // Identical: what matching and the lines read of a row, its inode and its
  // address (as decoded, or as the column's text when it does not decode).
  auto identical = [&](const ListenRow& a, const ListenRow& b) {
    if (!SameInode(a, b, raw_) || a.family != b.family) return false;
    if (a.family == 0) return raw_[a.raw].column == raw_[b.raw].column;
    return a.port == b.port && a.ip == b.ip;
  };
  const std::vector<size_t> order = ByInode(rows_, raw_, from);
  std::vector<bool> drop(rows_.size(), false);
  for (size_t group = 0; group < order.size();) {
    size_t end = group + 1;
    while (end < order.size() && SameInode(rows_[order[group]], rows_[order[end]], raw_)) ++end;
    for (size_t i = group + 1; i < end; ++i) {
      for (size_t j = group; j < i; ++j) {
        if (!drop[order[j]] && identical(rows_[order[j]], rows_[order[i]])) {
          drop[order[i]] = true;
          break;
        }
      }
    }
    group = end;
  }
  // The texts of a dropped row stay in raw_, unused.
  size_t kept = from;
  for (size_t r = from; r < rows_.size(); ++r) {
    if (!drop[r]) rows_[kept++] = rows_[r];
  }
  rows_.resize(kept);
}

std::optional<TCPAddress> ListenTable::Address(const ListenRow& row) {
  if (row.family == 0) return std::nullopt;
  TCPAddress addr;
  const size_t len = row.family == AF_INET ? 4 : 16;
  addr.ip.assign(row.ip.begin(), row.ip.begin() + static_cast<std::ptrdiff_t>(len));
  addr.port = row.port;
  return addr;
}

std::string ListenTable::Column(const ListenRow& row) const {
  // A raw entry alone is not enough, since a row with a text inode has one even when its address
  // decodes.
  if (const RawListenRow* raw = Raw(row); raw && row.family == 0) return raw->column;
  DiagRow d;
  d.ip = row.ip;
  d.port = row.port;
  d.family = row.family;
  return d.ProcText();
}

ListenTable listenTableFrom(const SocketTable& table) {
  ListenTable out;
  std::vector<std::string_view> fields;
  for (const SocketRow* row : table) {
    if ((*row)[3] != "0A") continue;
    fields.clear();
    for (size_t i = 0; i < row->size(); ++i) fields.push_back((*row)[i]);
    out.AddTextRow(fields.data(), fields.size());
  }
  return out;
}

void readListeningRows(int fd, const std::string& path, ListenTable& out) {
  // Every buffer has kLinePadding readable, initialised bytes after its
  // capacity, as the splitter needs.
  auto allocate = [](size_t cap) {
    auto buf = std::make_unique_for_overwrite<char[]>(cap + internal::kLinePadding);
    std::memset(buf.get() + cap, 0, internal::kLinePadding);
    return buf;
  };
  size_t cap = kFirstChunk;
  auto buf = allocate(cap);
  size_t filled = 0;
  std::vector<uint32_t> spans;
  std::vector<std::string_view> fields;
  std::string header;
  bool haveHeader = false;
  int64_t lineNo = 0;
  for (;;) {
    // The first failing read, end of file included, ends the table; an
    // unfinished last line is not used.
    ssize_t n = core::os::ReadSome(fd, buf.get() + filled, cap - filled);
    if (n <= 0) return;
    filled += static_cast<size_t>(n);
    const bool full = filled == cap;
    size_t at = 0;
    while (const void* found = std::memchr(buf.get() + at, '\n', filled - at)) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(found) - buf.get()) + 1;
      std::string_view line(buf.get() + at, end - at);
      at = end;
      if (!haveHeader) {  // not examined; kept for the warnings
        // Copied, since later reads move or replace the bytes in the buffer.
        header.assign(line);
        haveHeader = true;
        continue;
      }
      ++lineNo;
      spans.resize(line.size() + 2);
      const size_t count = internal::SplitSpans(line, spans.data());
      // This check must come before fields[3] is read here and fields[9] in AddTextRow.
      if (count < kMinFields) {
        internal::dropShortLine(path, lineNo, line, spans.data(), count, header);
        continue;
      }
      fields.clear();
      for (size_t i = 0; i < count; ++i)
        fields.push_back(line.substr(spans[2 * i], spans[2 * i + 1]));
      if (fields[3] == "0A") {
        out.AddTextRow(fields.data(), count);
      } else if (fields[3] != "07" && fields[3] != "03") {
        return;  // past the listeners
      }
    }
    // The unfinished line moves to the front. A read that filled the
    // buffer doubles it for the next one, up to the largest chunk; beyond
    // that it grows only for a line that fills it.
    const size_t rest = filled - at;
    // A full 16 KiB buffer becomes 32 KiB; at 256 KiB this line leaves it alone. When one
    // unfinished line fills it, rest equals cap and the loop below doubles it, so the next read
    // has room: a read of zero bytes would return 0 and pass for the end of the file.
    size_t next = full ? std::min(2 * cap, std::max(cap, kLargestChunk)) : cap;
    while (next <= rest) next *= 2;
    if (next != cap) {
      auto bigger = allocate(next);
      std::memcpy(bigger.get(), buf.get() + at, rest);
      buf = std::move(bigger);
      cap = next;
    } else if (at > 0) {
      // The two ranges can overlap, which memcpy does not allow.
      std::memmove(buf.get(), buf.get() + at, rest);
    }
    filled = rest;
  }
}

void readListeningTable(const std::string& path, ListenTable& out) {
  const size_t start = out.size();
  const bool kernelTable = core::os::ProcRoot() == "/proc";
  for (int read = 1;; ++read) {
    if (kernelTable) {
      core::os::UniqueFd fd = openSocketTable(path);
      if (fd.valid()) readListeningRows(fd.get(), path, out);
    } else {
      out.Append(listenTableFrom(getSocketsData(path)));
    }
    if (!out.RepeatsAnInode(start)) return;
    if (read == kTableReads) break;
    out.Truncate(start);
  }
  out.DropIdenticalRepeats(start);
}

bool tableFamilyIsEmpty(std::string_view sockstat, std::string_view key) {
  while (!sockstat.empty()) {
    const size_t end = sockstat.find('\n');
    std::string_view line = sockstat.substr(0, end);
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      return line.starts_with(" inuse 0") &&
             (line.size() == 8 || line[8] == ' ');  // not "inuse 0" of "inuse 05"
    }
    if (end == std::string_view::npos) break;
    sockstat.remove_prefix(end + 1);
  }
  return false;
}

namespace {

// Whether the namespace of the "net" directory `dir` holds no TCP socket of
// the family that `sockstat` (its sockstat or sockstat6) counts. False
// when that cannot be read: the table is read then.
bool NoSockets(const std::string& dir, const char* sockstat, std::string_view key) {
  OpenedFile file = internal::openNetFile(dir + sockstat);
  if (file.failed()) return false;
  std::string text;
  if (core::os::ReadAll(file->get(), sockstat, &text).failed()) return false;
  return tableFamilyIsEmpty(text, key);
}

}  // namespace

ListenTable readListeningTables(const std::string& dir) {
  ListenTable out;
  if (!NoSockets(dir, "/sockstat", "TCP:")) readListeningTable(dir + "/tcp", out);
  if (!NoSockets(dir, "/sockstat6", "TCP6:")) readListeningTable(dir + "/tcp6", out);
  return out;
}

}  // namespace sys::ps
