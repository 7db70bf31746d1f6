// Feeds arbitrary bytes to the parser of socket-diagnostics replies as one
// received datagram (the first byte picks the family asked for, the rest is
// the datagram), and checks what it accepted: every row has the family that
// was asked for, no more rows than the datagram can hold, and each row's
// text-table notation decodes to the same address as the row itself.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sys/ps/proc_address.h"
#include "sys/ps/sock_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t family = (data[0] & 1) ? AF_INET6 : AF_INET;
  constexpr uint32_t kSeq = 0x5a5a0001;
  std::span<const uint8_t> datagram(data + 1, size - 1);

  std::vector<sys::ps::DiagRow> rows;
  sys::ps::internal::DiagParse p =
      sys::ps::internal::parseDiagDatagram(datagram, kSeq, family, rows);
  if (p.status == sys::ps::internal::DiagParse::kFailed && p.error == 0) __builtin_trap();
  if (rows.size() > datagram.size() / (sizeof(nlmsghdr) + sizeof(inet_diag_msg))) __builtin_trap();
  for (const sys::ps::DiagRow& row : rows) {
    if (row.family != family) __builtin_trap();
    sys::ps::TCPAddress addr = row.Address();
    if (addr.ip.size() != (family == AF_INET ? 4u : 16u)) __builtin_trap();
    std::optional<sys::ps::TCPAddress> back = sys::ps::parseAddrFromProc(row.ProcText());
    if (!back || back->ip != addr.ip || back->port != addr.port) __builtin_trap();
  }
  return 0;
}
