// The language between the helper and its process reader, over a
// SOCK_SEQPACKET socket pair. A request is one fixed-size packet, an
// operation, a sequence number and a pid, nothing else: the reader builds
// every path itself from the pid and a constant. A reply is one or more
// packets, each a header (with the request's sequence number) and items,
// the last one flagged; descriptors travel as SCM_RIGHTS, one per file
// item that carries one, in item order. The sequence number lets the
// helper tell a late reply, to a request it gave up waiting for, from the
// reply it waits for now.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sys::reader {

enum Op : uint32_t {
  kNamespace = 1,    // the pid's namespace identity
  kNamespaces = 2,   // every numeric /proc entry's (pid 0)
  kSocketLinks = 3,  // the pid's descriptor links that begin "socket:["
  kHostname = 4,     // the first HOSTNAME= value of the pid's environment
  kOpenCgroup = 5,   // the pid's cgroup, net/tcp, net/tcp6
  kOpenTcp = 6,
  kOpenTcp6 = 7,
  kOpenOwnTcp = 8,  // the reader's own net/tcp, net/tcp6 (pid 0)
  kOpenOwnTcp6 = 9,
  // kNamespace and kSocketLinks; and, for a pid outside the reader's own
  // network namespace, kHostname and the five files.
  kBatch = 10,
  // kNamespaces' reply, and the first HOSTNAME= value of every entry
  // outside the reader's own network namespace (pid 0): the one listing of
  // a scan that names every container before it reads anything else.
  kHostnames = 11,
  kOpenSockstat = 12,  // the pid's net/sockstat, net/sockstat6
  kOpenSockstat6 = 13,
};

struct Request {
  uint32_t op = 0;
  uint32_t seq = 0;  // the helper's, returned in every packet of the reply
  uint64_t pid = 0;
};
static_assert(sizeof(Request) == 16);

// The largest packet either side sends.
inline constexpr size_t kMaxPacket = 64 * 1024;
// The most descriptors in one packet.
inline constexpr size_t kMaxFds = 3;

struct PacketHeader {
  uint32_t op = 0;    // the request's
  uint32_t last = 0;  // 1 on the reply's last packet
  uint32_t items = 0;
  int32_t error = 0;  // the request's: EINVAL for one that is malformed
  uint32_t seq = 0;   // the request's; 0 on the reader's first packet
  uint32_t zero = 0;
};
static_assert(sizeof(PacketHeader) == 24);

enum ItemKind : uint32_t {
  kItemInode = 1,        // a: the identity
  kItemPidInode = 2,     // a: pid, b: identity
  kItemHostname = 3,     // error; a: 1 when there is a value, the payload
  kItemFile = 4,         // error; a: sys::ps::ProcFile; fd 1 when a descriptor comes
  kItemLink = 5,         // the payload
  kItemLinksDone = 6,    // error: of listing the directory
  kItemPidHostname = 7,  // error; a: pid, b: 1 when there is a value, the payload
};

struct Item {
  uint32_t kind = 0;
  int32_t error = 0;
  uint64_t a = 0;
  uint64_t b = 0;
  uint32_t length = 0;  // payload bytes after the item, padded to 8
  uint32_t fd = 0;
};
static_assert(sizeof(Item) == 32);

inline constexpr size_t Padded(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace sys::reader
