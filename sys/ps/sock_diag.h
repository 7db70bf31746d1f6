// The listening TCP sockets of the helper's own network namespace, from the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) instead of the text tables
// /proc/net/tcp and tcp6. The kernel prints those tables for every socket of
// the namespace, established connections included; the dump asks for the
// listening ones alone, so its cost follows the number of listeners, not of
// connections.
//
// The dump gives the rows the text reader keeps for state 0A: socket inode,
// local address and port, IPv4 rows before IPv6 rows. Nothing is cached;
// every call asks the kernel afresh.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "sys/ps/proc_address.h"

namespace sys::ps {

// One listening socket as the dump reports it.
struct DiagRow {
  uint32_t inode = 0;  // the kernel reports 32 bits
  uint16_t port = 0;
  uint8_t family = 0;            // AF_INET or AF_INET6
  std::array<uint8_t, 16> ip{};  // network order; the first 4 bytes for AF_INET

  bool operator==(const DiagRow&) const = default;
  // The decoded address, as parseAddrFromProc gives it for the same row of
  // the text tables.
  TCPAddress Address() const;
  // The local address column of the text tables for this row
  // ("0100007F:0CEA"), for the lines that print one.
  std::string ProcText() const;
};

// Probes the dump once: a socket that cannot be made (EAFNOSUPPORT,
// EPROTONOSUPPORT, EPERM, EACCES), a request refused with EACCES, or an
// IPv4 dump that reports ENOENT or EINVAL (no TCP diagnostics in this
// kernel) switches it off; an IPv6 dump that reports ENOENT or EINVAL
// switches off the IPv6 dump alone. Any other failure leaves it on: it
// then counts for that request only. Silent. Called by the package's
// start-up code.
void probeSockDiag();

// The listening TCP sockets of the helper's own namespace: an AF_INET dump,
// then (with `withIPv6`) an AF_INET6 dump, on one socket made for this
// call. On success `rows` holds them; otherwise `rows` is empty and the
// error's code is a system error number (ENOENT from a dump
// that ended with that code, EMSGSIZE for a truncated datagram, EPROTO for
// a malformed reply, EAGAIN for a family's dump that the kernel marked
// interrupted or that listed an inode twice, both times it was tried, the
// socket's own errors as they come), its message "socket diagnostics:
// <what failed> (<reason>)", logged at DEBUG. Does not look at sockDiagWorks.
core::MaybeError dumpListeners(std::vector<DiagRow>& rows, bool withIPv6 = true);

// End of public API.

namespace internal {

// What one datagram of a dump said.
struct DiagParse {
  enum Status { kMore, kDone, kFailed };
  Status status = kMore;
  int error = 0;       // with kFailed: a system error number
  std::string detail;  // with kFailed: what was wrong, for a debug line
};

// Parses one received datagram of the dump of `family` that was asked for
// with sequence number `seq`, appending its listening rows to `rows`: kDone
// once the dump's end has come with the code 0, kMore when more datagrams
// follow. Fails on an empty or short datagram, a message flagged
// NLM_F_DUMP_INTR (EAGAIN), a message whose length runs
// past the datagram, a foreign sequence number, an error message, an end
// message with a non-zero code (the kernel's error number, made positive),
// any other message kind, and a row of another family or state. Rows of a
// datagram that fails may have been appended: the caller drops them all.
// Reads the bytes at any alignment.
DiagParse parseDiagDatagram(std::span<const uint8_t> datagram, uint32_t seq, uint8_t family,
                            std::vector<DiagRow>& rows);

// The request for one dump: a netlink header and an inet_diag_req_v2 asking
// for the TCP sockets of `family` in state LISTEN.
std::vector<uint8_t> diagRequest(uint32_t seq, uint8_t family);

// Seams for tests. The factory makes the socket (a descriptor, or -1 with
// errno set), the receive step stands for recvmsg(fd, msg, 0) and the send
// step for sendto(fd, buf, len, 0, to, tolen); all default to the system
// calls. Not safe while a request runs.
using DiagSocketFactory = std::function<int()>;
using DiagReceive = std::function<ssize_t(int fd, msghdr* msg)>;
using DiagSend = std::function<ssize_t(int fd, const void* buf, size_t len, const sockaddr* to,
                                       socklen_t tolen)>;
void setDiagSeamsForTest(DiagSocketFactory factory, DiagReceive receive, DiagSend send = nullptr);

}  // namespace internal
}  // namespace sys::ps
