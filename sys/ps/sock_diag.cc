#include "sys/ps/sock_diag.h"
#include "sys/ps/package.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/retry.h"
#include "core/text/format.h"
#include "log/log.h"

namespace sys::ps {

// ---- Rows ----

TCPAddress DiagRow::Address() const {
  TCPAddress addr;
  size_t len = family == AF_INET ? 4 : 16;
  addr.ip.assign(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(len));
  addr.port = port;
  return addr;
}

std::string DiagRow::ProcText() const {
  // The kernel prints each 32-bit word of the address in the host's byte
  // order, upper-case, then the port.
  std::string out;
  char word[9];
  size_t words = family == AF_INET ? 1 : 4;
  for (size_t w = 0; w < words; ++w) {
    uint32_t v;
    std::memcpy(&v, ip.data() + 4 * w, sizeof v);
    std::snprintf(word, sizeof word, "%08X", v);
    out += word;
  }
  char portText[6];
  std::snprintf(portText, sizeof portText, "%04X", static_cast<unsigned>(port));
  out += ':';
  out += portText;
  return out;
}

// ---- Parsing ----

namespace internal {
namespace {

DiagParse Failed(int error, std::string detail) {
  DiagParse out;
  out.status = DiagParse::kFailed;
  out.error = error;
  out.detail = std::move(detail);
  return out;
}

// A kernel error code as it stands in a message (negative, at most 4095 in
// size), made a positive error number; any other code is still a failure.
int KernelError(int32_t code) { return code < 0 && code >= -4095 ? -code : EPROTO; }

}  // namespace

DiagParse parseDiagDatagram(std::span<const uint8_t> datagram, uint32_t seq, uint8_t family,
                            std::vector<DiagRow>& rows) {
  if (datagram.empty()) return Failed(EPROTO, "empty datagram");
  size_t pos = 0;
  while (pos < datagram.size()) {
    const size_t left = datagram.size() - pos;
    nlmsghdr h;
    if (left < sizeof h) return Failed(EPROTO, "short message header");
    std::memcpy(&h, datagram.data() + pos, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > left) return Failed(EPROTO, "bad message length");
    if (h.nlmsg_seq != seq) return Failed(EPROTO, "foreign sequence number");
    // A hash chain changed between two datagrams: rows may repeat or be
    // missing.
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) return Failed(EAGAIN, "dump interrupted");
    const uint8_t* payload = datagram.data() + pos + sizeof h;
    const size_t payloadLen = h.nlmsg_len - sizeof h;
    switch (h.nlmsg_type) {
      case NLMSG_DONE: {
        int32_t code;
        if (payloadLen < sizeof code) return Failed(EPROTO, "short end message");
        std::memcpy(&code, payload, sizeof code);
        if (code != 0) return Failed(KernelError(code), "dump ended with an error");
        DiagParse done;
        done.status = DiagParse::kDone;
        return done;
      }
      case NLMSG_ERROR: {
        nlmsgerr e;
        if (payloadLen < sizeof e.error) return Failed(EPROTO, "short error message");
        std::memcpy(&e.error, payload, sizeof e.error);
        return Failed(KernelError(e.error), "error message");
      }
      case SOCK_DIAG_BY_FAMILY: {
        inet_diag_msg m;
        if (payloadLen < sizeof m) return Failed(EPROTO, "short socket message");
        std::memcpy(&m, payload, sizeof m);
        if (m.idiag_family != family) return Failed(EPROTO, "socket of another family");
        if (m.idiag_state != TCP_LISTEN) return Failed(EPROTO, "socket not listening");
        DiagRow& row = rows.emplace_back();
        row.inode = m.idiag_inode;
        row.family = family;
        row.port = ntohs(m.id.idiag_sport);
        // Network byte order already: no word reversal as for the tables.
        std::memcpy(row.ip.data(), m.id.idiag_src, family == AF_INET ? 4 : 16);
        break;
      }
      default:
        return Failed(EPROTO, "unexpected message type " + std::to_string(h.nlmsg_type));
    }
    pos += NLMSG_ALIGN(h.nlmsg_len);
  }
  return {};
}

std::vector<uint8_t> diagRequest(uint32_t seq, uint8_t family) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req;
  std::memset(&req, 0, sizeof req);
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.r.sdiag_family = family;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << TCP_LISTEN;  // a mask of states
  std::vector<uint8_t> out(sizeof req);
  std::memcpy(out.data(), &req, sizeof req);
  return out;
}

namespace {

int SystemSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }
ssize_t SystemReceive(int fd, msghdr* msg) { return ::recvmsg(fd, msg, 0); }
ssize_t SystemSend(int fd, const void* buf, size_t len, const sockaddr* to, socklen_t tolen) {
  return ::sendto(fd, buf, len, 0, to, tolen);
}

DiagSocketFactory& Factory() {
  static DiagSocketFactory* f = new DiagSocketFactory(SystemSocket);
  return *f;
}
DiagReceive& Receive() {
  static DiagReceive* r = new DiagReceive(SystemReceive);
  return *r;
}
DiagSend& Send() {
  static DiagSend* s = new DiagSend(SystemSend);
  return *s;
}

}  // namespace

void setDiagSeamsForTest(DiagSocketFactory factory, DiagReceive receive, DiagSend send) {
  Factory() = factory ? std::move(factory) : DiagSocketFactory(SystemSocket);
  Receive() = receive ? std::move(receive) : DiagReceive(SystemReceive);
  Send() = send ? std::move(send) : DiagSend(SystemSend);
}

}  // namespace internal

// ---- The dump ----

namespace {

// Later datagrams of a dump reach about 32 KiB; a smaller buffer would
// truncate them.
constexpr size_t kReceiveBuffer = 64 * 1024;

uint32_t NextSeq() {
  static uint32_t seq = static_cast<uint32_t>(::getpid()) << 16;
  return ++seq;
}

// One dump of `family` on `fd`; 0 or an error number, with what was wrong
// in `detail`.
int DumpFamily(int fd, uint8_t family, uint8_t* buf, std::vector<DiagRow>& rows,
               std::string& detail, bool& atSend) {
  const uint32_t seq = NextSeq();
  std::vector<uint8_t> req = internal::diagRequest(seq, family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = core::os::RetryOnEintr([&] {
    return internal::Send()(fd, req.data(), req.size(), reinterpret_cast<const sockaddr*>(&kernel),
                            sizeof kernel);
  });
  if (sent < 0) {
    detail = "send failed";
    atSend = true;
    return errno;
  }
  if (static_cast<size_t>(sent) != req.size()) {
    detail = "short send";
    return EPROTO;
  }
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, kReceiveBuffer};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = core::os::RetryOnEintr([&] { return internal::Receive()(fd, &msg); });
    if (n < 0) {
      detail = "receive failed";
      return errno;
    }
    if (n == 0) {
      detail = "empty datagram";
      return EPROTO;
    }
    if (msg.msg_flags & MSG_TRUNC) {
      detail = "truncated datagram";
      return EMSGSIZE;
    }
    if (msg.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
      detail = "datagram not from the kernel";
      return EPROTO;
    }
    internal::DiagParse p = internal::parseDiagDatagram(
        std::span<const uint8_t>(buf, static_cast<size_t>(n)), seq, family, rows);
    if (p.status == internal::DiagParse::kDone) return 0;
    if (p.status == internal::DiagParse::kFailed) {
      detail = std::move(p.detail);
      return p.error;
    }
  }
}

struct DumpFailure {
  int error = 0;          // 0: the dump worked
  bool atSocket = false;  // the socket could not be made
  bool atSend = false;    // the request could not be sent
  uint8_t family = 0;     // the family whose dump failed
  std::string detail;
};

// Whether an inode stands twice among `rows`: a socket is listed once, so a
// repeat means that the dump restarted within a changed hash chain. One
// pass over a set of open addressing, at most half full.
bool RepeatsAnInode(std::span<const DiagRow> rows) {
  size_t capacity = 16;
  while (capacity < 2 * rows.size()) capacity *= 2;
  // Inode 0 stands for a free slot; a row with inode 0 is tracked apart.
  std::vector<uint32_t> slots(capacity, 0);
  bool zero = false;
  for (const DiagRow& r : rows) {
    if (r.inode == 0) {
      if (zero) return true;
      zero = true;
      continue;
    }
    for (size_t i = (r.inode * 0x9E3779B1u) & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
      if (slots[i] == r.inode) return true;
      if (slots[i] == 0) {
        slots[i] = r.inode;
        break;
      }
    }
  }
  return false;
}

// One family's dump; an interrupted one, and one that repeated an inode,
// fails with EAGAIN.
int DumpOneFamily(int fd, uint8_t family, uint8_t* buf, std::vector<DiagRow>& rows,
                  DumpFailure& out) {
  const size_t before = rows.size();
  int error = DumpFamily(fd, family, buf, rows, out.detail, out.atSend);
  if (error == 0 && RepeatsAnInode(std::span<const DiagRow>(rows).subspan(before))) {
    out.detail = "inode repeated";
    error = EAGAIN;
  }
  return error;
}

DumpFailure DumpOnce(std::vector<DiagRow>& rows, bool withIPv6) {
  rows.clear();
  DumpFailure out;
  errno = 0;
  core::os::UniqueFd fd(internal::Factory()());
  if (!fd.valid()) {
    out.error = errno != 0 ? errno : EBADF;
    out.atSocket = true;
    out.detail = "no socket";
    return out;
  }
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kReceiveBuffer);
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    if (family == AF_INET6 && !withIPv6) break;
    out.error = DumpOneFamily(fd.get(), family, buf.get(), rows, out);
    if (out.error != 0) {
      out.family = family;
      rows.clear();
      return out;
    }
  }
  return out;
}

// The dump, once more on a fresh socket (the first one may still hold the
// rest of the spoilt reply) when a family's dump was interrupted or
// repeated an inode.
DumpFailure Dump(std::vector<DiagRow>& rows, bool withIPv6) {
  DumpFailure out = DumpOnce(rows, withIPv6);
  if (out.error == EAGAIN) out = DumpOnce(rows, withIPv6);
  return out;
}

}  // namespace

core::MaybeError dumpListeners(std::vector<DiagRow>& rows, bool withIPv6) {
  DumpFailure f = Dump(rows, withIPv6);
  if (f.error == 0) return core::Ok();
  core::Error err(
      core::text::Format("socket diagnostics: %s (%s)", f.detail, core::os::ErrnoText(f.error)),
      f.error);
  logging::Debugf("%s; reading the tables", err.message());
  return err;
}

void probeSockDiag() {
  std::vector<DiagRow> rows;
  DumpFailure f = Dump(rows, true);  // silent: the package start-up logs nothing
  internal::mutableContext().sockDiagWorks = true;
  internal::mutableContext().sockDiag6Works = true;
  switch (f.error) {
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EPERM:
      internal::mutableContext().sockDiagWorks = !f.atSocket;
      break;
    case EACCES:
      // Refused by policy, whether the socket or the request.
      internal::mutableContext().sockDiagWorks = !f.atSocket && !f.atSend;
      break;
    case ENOENT:
    case EINVAL:
      // No diagnostics for that family in this kernel: without IPv6 ones
      // the IPv4 dump still serves.
      if (f.atSocket) break;
      if (f.family == AF_INET6) {
        internal::mutableContext().sockDiag6Works = false;
      } else {
        internal::mutableContext().sockDiagWorks = false;
      }
      break;
    default:
      break;
  }
}

}  // namespace sys::ps
