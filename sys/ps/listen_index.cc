// The listening rows of one table, indexed by socket inode.

#include <cstdint>

#include "sys/ps/listen_index.h"
#include "sys/ps/proc_address.h"

namespace sys::ps {
namespace {

// The product wraps modulo 2^64. Its low bits depend only on the inode's low bits, so the upper
// half is kept; the callers then mask that. Inode 1 gives 0x9E3779B9, which is slot 1 of 8.
uint32_t HashInode(uint64_t inode) {
  uint64_t h = inode * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

// A Hit points into the index that returned it, so it must not outlive that index.
std::optional<TCPAddress> ListenIndex::Hit::Address() const {
  if (!row) return std::nullopt;
  return ListenTable::Address(*row);
}

std::string ListenIndex::Hit::Column() const {
  if (!row) return {};
  return table->Column(*row);
}

std::vector<std::string> ListenIndex::Hit::Fields() const {
  if (!row) return {};
  const RawListenRow* raw = table->Raw(*row);
  return raw ? raw->fields : std::vector<std::string>{};
}

ListenIndex::ListenIndex(ListenTable listening) : table_(std::move(listening)) {
  const std::vector<ListenRow>& rows = table_.rows();
  // Doubling keeps a power of two, so mask_ can replace a modulo, and leaves at least a quarter of
  // the slots free, so probing ends. Six rows fit in 8 slots (24 < 24 is false); seven need 16.
  size_t capacity = 8;
  while (capacity * 3 < rows.size() * 4) capacity *= 2;
  slots_.resize(capacity);
  mask_ = capacity - 1;
  for (size_t r = 0; r < rows.size(); ++r) {
    const ListenRow& row = rows[r];
    fromDump_ = fromDump_ || row.fromDump;
    if (row.inodeIsText) {
      textInodes_ = true;
      continue;
    }
    const uint32_t hash = HashInode(row.inode);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.first == kFree) {
        slot = {static_cast<uint32_t>(r), 1, hash};
        break;
      }
      // Equal hashes do not prove equal inodes, so the row is compared too. If rows 3 and 5 share
      // an inode, one slot holds first 3 and count 2.
      if (slot.hash == hash && rows[slot.first].inode == row.inode) {
        ++slot.count;  // the first row in table order stays
        break;
      }
    }
  }
}

ListenIndex::Hit ListenIndex::FindText(std::string_view inode) const {
  Hit hit;
  for (const ListenRow& row : table_.rows()) {
    const RawListenRow* raw = row.inodeIsText ? table_.Raw(row) : nullptr;
    if (raw == nullptr || raw->inode != inode) continue;
    // Counting goes on after the first match, because the count must cover all rows with this
    // text.
    if (hit.count++ == 0) hit.row = &row;
  }
  if (hit.row) hit.table = &table_;
  return hit;
}

ListenIndex::Hit ListenIndex::Find(std::string_view inode) const {
  std::optional<uint64_t> number = internal::plainDecimal(inode);
  // Tested before any lookup, since an empty hit alone would read as "no such listener". For
  // 4294967296 the flag is set, and it stays set for the life of the index.
  if (fromDump_ && (!number || *number > UINT32_MAX)) {
    // The dump reports 32 bits: only the text tables can answer.
    wide_ = true;
    return {};
  }
  // An inode such as "007" is not a plain decimal, so it is matched as text and does not find row
  // 7.
  if (!number) return textInodes_ ? FindText(inode) : Hit{};
  const std::vector<ListenRow>& rows = table_.rows();
  const uint32_t hash = HashInode(*number);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    // Slots are not freed after construction, so a free one on the probe path proves that the
    // inode is absent.
    if (slot.first == kFree) return {};
    if (slot.hash == hash && rows[slot.first].inode == *number) {
      return {&rows[slot.first], &table_, slot.count};
    }
  }
}

}  // namespace sys::ps
