// The socket-diagnostics reader: the parser on crafted datagrams, the dump
// against the text tables in a fresh network namespace, and discovery when
// the dump fails (through the socket and receive seams).
#include "sys/ps/sock_diag.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/proc_root.h"
#include "log/log.h"
#include "sys/privileged/ids.h"
#include "sys/ps/bindings.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/netns_testing.h"
#include "sys/ps/package.h"
#include "sys/ps/proc_address.h"
#include "sys/ps/process_bindings.h"
#include "sys/ps/request_tables.h"
#include "sys/ps/socket_table.h"

namespace sys::ps {
namespace {

// 0 for success, otherwise the error's code.
int ErrorCode(const core::MaybeError& err) { return err.ok() ? 0 : err.error().code(); }

using internal::DiagParse;
using internal::parseDiagDatagram;
using testing_netns::Bound;
using testing_netns::InFreshNetns;
using testing_netns::SetInt;
using Bytes = std::vector<uint8_t>;

// Message builders use this number unless told otherwise and the parser tests pass it to
// parseDiagDatagram, so a crafted message counts as a reply to the request at hand. The
// foreign-number case uses kSeq + 1.
constexpr uint32_t kSeq = 0x10203;

// ---- Crafted datagrams ----

Bytes Message(uint16_t type, uint32_t seq, const Bytes& payload) {
  nlmsghdr h{};
  // The length covers header and payload but not the padding added below, as netlink defines it. A
  // 2-byte payload gives a length of 18 in a message of 20 bytes; the padding puts a message
  // appended by Cat on a 4-byte boundary, where a reader stepping by the aligned length looks for
  // it.
  h.nlmsg_len = static_cast<uint32_t>(sizeof h + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = NLM_F_MULTI;
  h.nlmsg_seq = seq;
  const auto* head = reinterpret_cast<const uint8_t*>(&h);
  Bytes out(head, head + sizeof h);
  for (uint8_t b : payload) out.push_back(b);
  while (out.size() % NLMSG_ALIGNTO != 0) out.push_back(0);
  return out;
}

Bytes Socket(uint8_t family, const std::string& ip, uint16_t port, uint32_t inode,
             uint8_t state = TCP_LISTEN, uint32_t seq = kSeq) {
  // Zeroed first because inet_pton fills just 4 of the 16 address bytes for AF_INET; the other 12
  // have to be defined, since rows are compared byte by byte.
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = state;
  // Port and address travel in network order, while the inode below stays in host order. Swapping
  // the inode too would make 4711 come out as another number.
  m.id.idiag_sport = htons(port);
  EXPECT_EQ(::inet_pton(family, ip.c_str(), m.id.idiag_src), 1) << ip;
  m.idiag_inode = inode;
  Bytes payload(sizeof m);
  std::memcpy(payload.data(), &m, sizeof m);
  return Message(SOCK_DIAG_BY_FAMILY, seq, payload);
}

Bytes Code(uint16_t type, int32_t code, uint32_t seq = kSeq) {
  // An error message carries an nlmsgerr and an end message a bare int, but both begin with the
  // code, so one copy to offset 0 serves either kind. The remaining bytes of the nlmsgerr stay
  // zero.
  Bytes payload(type == NLMSG_ERROR ? sizeof(nlmsgerr) : sizeof code);
  std::memcpy(payload.data(), &code, sizeof code);
  return Message(type, seq, payload);
}

// Joins messages without adding padding: this works because Message has already padded each of
// them.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `messages` with the first message flagged NLM_F_DUMP_INTR, as the kernel
// flags a dump whose hash chains changed meanwhile.
Bytes Interrupted(Bytes messages) {
  // The flags follow the length and the type.
  const size_t at = offsetof(nlmsghdr, nlmsg_flags);
  // The flag is 0x10 and so lies in the low byte of the 16-bit field, which is the byte at this
  // offset on a little-endian machine. The other flags are kept by the OR.
  messages.at(at) = static_cast<uint8_t>(messages.at(at) | NLM_F_DUMP_INTR);
  return messages;
}

// Puts the inode, the decoded address and the raw column in one string, so a single comparison
// checks Address() and ProcText() on the same row.
std::string Show(const DiagRow& r) {
  return std::to_string(r.inode) + " " + r.Address().String() + " " + r.ProcText();
}

TEST(ParseDiagDatagram, RowsInNetworkOrderAndTheEnd) {
  std::vector<DiagRow> rows;
  // Without an end message the parser must ask for more. The second call gets the same vector, so
  // the three rows expected below also show that it appends instead of starting over.
  DiagParse p = parseDiagDatagram(
      Cat({Socket(AF_INET, "127.0.0.1", 3306, 4711), Socket(AF_INET, "0.0.0.0", 8080, 7)}), kSeq,
      AF_INET, rows);
  EXPECT_EQ(p.status, DiagParse::kMore);
  p = parseDiagDatagram(Cat({Socket(AF_INET, "10.1.2.3", 1, 8), Code(NLMSG_DONE, 0)}), kSeq,
                        AF_INET, rows);
  EXPECT_EQ(p.status, DiagParse::kDone);
  std::vector<std::string> shown;
  for (const DiagRow& r : rows) shown.push_back(Show(r));
  // The column prints an address as a word in host order: the bytes 7F 00 00 01 read as 0100007F
  // on a little-endian machine. The port is printed as its plain value, 3306 being 0CEA and 8080
  // being 1F90.
  EXPECT_THAT(shown,
              testing::ElementsAre("4711 127.0.0.1:3306 0100007F:0CEA",
                                   "7 0.0.0.0:8080 00000000:1F90", "8 10.1.2.3:1 0302010A:0001"));

  // For IPv6 the byte reversal applies to each of the four 32-bit words separately: fe80::1:2
  // begins with FE 80 00 00, shown as 000080FE, and ends with 00 01 00 02, shown as 02000100. The
  // mapped address must decode to plain IPv4, and the last inode is the largest that 32 bits hold.
  rows.clear();
  p = parseDiagDatagram(
      Cat({Socket(AF_INET6, "::1", 22, 1), Socket(AF_INET6, "::", 80, 2),
           Socket(AF_INET6, "::ffff:127.0.0.1", 3306, 3),
           Socket(AF_INET6, "fe80::1:2", 5432, 4294967295u), Code(NLMSG_DONE, 0)}),
      kSeq, AF_INET6, rows);
  EXPECT_EQ(p.status, DiagParse::kDone);
  shown.clear();
  for (const DiagRow& r : rows) shown.push_back(Show(r));
  // The notation of the text tables, as parseAddrFromProc decodes it.
  EXPECT_THAT(shown, testing::ElementsAre(
                         "1 [::1]:22 00000000000000000000000001000000:0016",
                         "2 [::]:80 00000000000000000000000000000000:0050",
                         "3 127.0.0.1:3306 0000000000000000FFFF00000100007F:0CEA",
                         "4294967295 [fe80::1:2]:5432 000080FE000000000000000002000100:1538"));
  // Checks the two ways to an address against each other: the column made from a row, parsed as if
  // read from a text table, must give what the row decodes to directly.
  for (const DiagRow& r : rows) {
    std::optional<TCPAddress> back = parseAddrFromProc(r.ProcText());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->String(), r.Address().String());
  }
}

TEST(ParseDiagDatagram, Failures) {
  const Bytes row = Socket(AF_INET, "127.0.0.1", 80, 5);
  Bytes cut = row;
  // The row is 88 bytes long, a 16-byte header and a 72-byte inet_diag_msg. Cutting it to 80
  // leaves a header that still says 88.
  cut.resize(row.size() - 8);  // the header claims more than arrived
  // Here the header's length is correct and the datagram complete; just the payload, 20 bytes, is
  // too small for an inet_diag_msg. This reaches the check on the row itself, not the one on the
  // message length.
  Bytes shortRow = Message(SOCK_DIAG_BY_FAMILY, kSeq, Bytes(20));
  Bytes tiny = Message(NLMSG_DONE, kSeq, Bytes(4));
  const uint32_t eight = 8;
  // Overwrites nlmsg_len, the first field, with 8, less than the 16 bytes of the header itself.
  // The parser has to reject this before it subtracts the header size or steps on by the length.
  std::memcpy(tiny.data(), &eight, sizeof eight);
  // Codes arrive negative and are reported positive, so -ENOENT becomes ENOENT. INT32_MIN has no
  // positive counterpart in an int and must end as EPROTO without being negated. Cases that put a
  // valid row first show that an earlier good message does not hide a later failure.
  struct Case {
    const char* name;
    Bytes datagram;
    int error;
  } cases[] = {
      {"empty", {}, EPROTO},
      {"short header", Bytes(10), EPROTO},
      {"length past the datagram", cut, EPROTO},
      {"length below a header", tiny, EPROTO},
      {"foreign sequence number", Socket(AF_INET, "127.0.0.1", 80, 5, TCP_LISTEN, kSeq + 1),
       EPROTO},
      {"end with ENOENT", Cat({row, Code(NLMSG_DONE, -ENOENT)}), ENOENT},
      {"end with a positive code", Code(NLMSG_DONE, 3), EPROTO},
      {"end with the smallest code", Code(NLMSG_DONE, INT32_MIN), EPROTO},
      {"short end", Message(NLMSG_DONE, kSeq, Bytes(2)), EPROTO},
      {"error message", Cat({row, Code(NLMSG_ERROR, -EPERM)}), EPERM},
      {"acknowledgement", Code(NLMSG_ERROR, 0), EPROTO},
      {"other type", Message(NLMSG_NOOP, kSeq, Bytes(4)), EPROTO},
      {"short row", shortRow, EPROTO},
      {"other family", Socket(AF_INET6, "::1", 80, 5), EPROTO},
      {"not listening", Socket(AF_INET, "127.0.0.1", 80, 5, TCP_ESTABLISHED), EPROTO},
      {"interrupted dump", Interrupted(row), EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vector per case. Its content is not checked after the failure, because a failing
    // datagram may leave rows behind for the caller to drop.
    std::vector<DiagRow> rows;
    DiagParse p = parseDiagDatagram(c.datagram, kSeq, AF_INET, rows);
    EXPECT_EQ(p.status, DiagParse::kFailed);
    EXPECT_EQ(p.error, c.error);
    EXPECT_FALSE(p.detail.empty());
  }
}

TEST(DiagRequest, AsksForListeningTcpSocketsOfOneFamily) {
  Bytes req = internal::diagRequest(kSeq, AF_INET6);
  nlmsghdr h;
  inet_diag_req_v2 r;
  // Stops the test on a wrong size, since the copies below would otherwise read past the end of
  // the request.
  ASSERT_EQ(req.size(), sizeof h + sizeof r);
  std::memcpy(&h, req.data(), sizeof h);
  std::memcpy(&r, req.data() + sizeof h, sizeof r);
  EXPECT_EQ(h.nlmsg_len, req.size());
  EXPECT_EQ(h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(h.nlmsg_seq, kSeq);
  EXPECT_EQ(h.nlmsg_pid, 0u);
  EXPECT_EQ(r.sdiag_family, AF_INET6);
  EXPECT_EQ(r.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(r.idiag_states, 1u << TCP_LISTEN);  // a mask, not the state itself
  EXPECT_EQ(r.idiag_ext, 0);
  // An all-zero socket id names no endpoint, so the selection rests on family, protocol and state
  // mask.
  inet_diag_sockid zero{};
  EXPECT_EQ(std::memcmp(&r.id, &zero, sizeof zero), 0);
}

// ---- In a fresh network namespace ----

// The (inode, address column) pairs of the listening rows, sorted.
std::vector<std::string> TextRows() {
  std::vector<std::string> out;
  // Columns count from 0: 3 is the state, 1 the local address and 9 the inode. The pairs are built
  // in the same form as those made from DiagRow, so the two lists can be compared as strings.
  for (const SocketRow* row : SelectSockets(GetAllSocketData(), {{3, "0A"}})) {
    out.push_back(std::string((*row)[9]) + " " + std::string((*row)[1]));
  }
  // This is string order, with "10 " before "9 ". It serves the comparison as long as the dumped
  // list is sorted the same way.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(DumpListeners, EqualsTheListeningRowsOfTheTables) {
  std::optional<std::string> got = InFreshNetns([] {
    std::string fail;
    // Set-up failures are collected as text that later leads the result, so the final comparison
    // fails and shows the reason. errno is read here, so nothing may come between the failing call
    // and this one.
    auto need = [&](bool ok, const char* what) {
      if (!ok)
        fail += std::string("set-up failed: ") + what + ": " + core::os::ErrnoText(errno) + "\n";
    };
    // The descriptors that Bound returns are neither kept nor closed in this set-up, which keeps
    // the listeners open while the dump and the tables are read.
    need(Bound(AF_INET, "127.0.0.1", 3306) >= 0, "IPv4");
    need(Bound(AF_INET6, "::1", 22, true, [](int s) { SetInt(s, IPPROTO_IPV6, IPV6_V6ONLY, 1); }) >=
             0,
         "IPv6");
    // With IPV6_V6ONLY off, one socket serves both protocols. It is still an IPv6 socket and must
    // appear once, among the IPv6 rows.
    need(Bound(AF_INET6, "::", 80, true, [](int s) { SetInt(s, IPPROTO_IPV6, IPV6_V6ONLY, 0); }) >=
             0,
         "dual stack");
    need(Bound(AF_INET6, "::ffff:127.0.0.2", 8080) >= 0, "IPv4-mapped");
    // Three sockets on one address and port, so their rows differ by inode alone. Without
    // SO_REUSEPORT the second bind would fail with EADDRINUSE.
    for (int i = 0; i < 3; ++i) {
      need(Bound(AF_INET, "127.0.0.3", 9000, true,
                 [](int s) { SetInt(s, SOL_SOCKET, SO_REUSEPORT, 1); }) >= 0,
           "reuse-port group");
    }
    need(Bound(AF_INET, "127.0.0.4", 0) >= 0, "port 0");
    // IPV6_FREEBIND allows the bind although no interface of the fresh namespace carries this
    // address.
    need(Bound(AF_INET6, "fe80::1", 5432, true,
               [](int s) { SetInt(s, IPPROTO_IPV6, IPV6_FREEBIND, 1); }) >= 0,
         "link-local");
    need(Bound(AF_INET, "127.0.0.5", 7000, false) >= 0, "bound, not listening");
    int closed = Bound(AF_INET, "127.0.0.6", 7001);
    // Shutting down a listener takes it out of the LISTEN state while its descriptor stays open,
    // so neither source may list it.
    need(closed >= 0 && ::shutdown(closed, SHUT_RDWR) == 0, "shut down");
    // An established connection, both ends held: in the tables, not listening.
    int server = Bound(AF_INET, "127.0.0.7", 7002);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7002);
    ::inet_pton(AF_INET, "127.0.0.7", &to.sin_addr);
    // This does not wait for accept: the kernel completes the handshake from the listener's
    // backlog, so one thread can play both ends. Closing the listener afterwards leaves the
    // accepted connection in place.
    need(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");
    need(::accept(server, nullptr, nullptr) >= 0, "accept");
    ::close(server);

    std::string out = fail;
    auto compare = [&](const char* what) {
      std::vector<DiagRow> rows;
      int err = ErrorCode(dumpListeners(rows));
      if (err != 0) {
        out += std::string(what) + ": dump failed: " + core::os::ErrnoText(err) + "\n";
        return;
      }
      std::vector<std::string> dumped;
      // Order between the families has to be checked here, because the sort below destroys it.
      // Once an IPv6 row has been seen, an IPv4 row is an error.
      bool v6Seen = false;
      for (const DiagRow& r : rows) {
        if (r.family == AF_INET6) v6Seen = true;
        if (r.family == AF_INET && v6Seen) out += std::string(what) + ": IPv4 after IPv6\n";
        dumped.push_back(std::to_string(r.inode) + " " + r.ProcText());
      }
      std::sort(dumped.begin(), dumped.end());
      std::vector<std::string> text = TextRows();
      if (dumped != text) {
        out += std::string(what) + ": dump\n" + Join(dumped) + "tables\n" + Join(text);
      }
      // The count goes into the result as well, so two lists that agree because both lack the same
      // row do not pass.
      out += std::string(what) + ": " + std::to_string(rows.size()) + " rows\n";
    };
    compare("cases");
    for (int i = 0; i < 5000; ++i) {
      std::string ip = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      if (Bound(AF_INET, ip, 0) < 0) {
        out += "set-up failed: listener " + std::to_string(i) + "\n";
        break;
      }
    }
    compare("5000 more");
    return out;
  });
  // No value means that the namespace could not be made, which is a matter of rights and not a
  // failure of the reader.
  if (!got) GTEST_SKIP() << "needs root for a network namespace";
  // 12 listeners: IPv4, IPv6, dual stack, mapped, 3 of a group, port 0,
  // link-local, and the server of the connection (closed, so not listening).
  EXPECT_EQ(*got, "cases: 9 rows\n5000 more: 5009 rows\n");
}

// ---- Failures through the seams ----

// Receive steps that spoil the kernel's reply in one way each.
ssize_t RealReceive(int fd, msghdr* msg) { return ::recvmsg(fd, msg, 0); }

// Puts `datagram` in place of the reply to the request being answered (its
// sequence number taken from the real reply).
ssize_t Replace(int fd, msghdr* msg, const std::function<Bytes(uint32_t seq)>& make) {
  // The real reply is taken first to learn the sequence number; a made-up one would be rejected as
  // foreign before the crafted content counted. An error or a reply too short for a header is
  // passed on unchanged.
  ssize_t n = RealReceive(fd, msg);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return n;
  nlmsghdr h;
  std::memcpy(&h, msg->msg_iov[0].iov_base, sizeof h);
  Bytes d = make(h.nlmsg_seq);
  // The crafted message must fit the caller's buffer. Those passed here have 20 bytes (end) or 36
  // bytes (error), and the returned size hides what is left of the real reply behind them.
  std::memcpy(msg->msg_iov[0].iov_base, d.data(), d.size());
  return static_cast<ssize_t>(d.size());
}

// Flags the received datagram's first message NLM_F_DUMP_INTR.
void FlagInterrupted(msghdr* msg) {
  // Callers check first that at least a whole header has arrived. The header is copied out and
  // back so that the buffer needs no particular alignment.
  auto* base = static_cast<uint8_t*>(msg->msg_iov[0].iov_base);
  nlmsghdr h;
  std::memcpy(&h, base, sizeof h);
  h.nlmsg_flags |= NLM_F_DUMP_INTR;
  std::memcpy(base, &h, sizeof h);
}

// Receives a datagram and, when it begins with a row, puts a copy of that
// row in front: the dump then lists an inode twice.
ssize_t RepeatFirstRow(int fd, msghdr* msg) {
  ssize_t n = RealReceive(fd, msg);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return n;
  auto* base = static_cast<uint8_t*>(msg->msg_iov[0].iov_base);
  nlmsghdr h;
  std::memcpy(&h, base, sizeof h);
  const size_t len = NLMSG_ALIGN(h.nlmsg_len);
  // A datagram that starts with something else, such as the end message, is left alone, and so is
  // one whose buffer has no room for the extra copy.
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || static_cast<size_t>(n) + len > msg->msg_iov[0].iov_len)
    return n;
  // The ranges overlap, hence memmove. Shifting by the length of the first row leaves its original
  // bytes at the front, so the move itself makes the duplicate: a 100-byte row in a 300-byte
  // datagram gives 400 bytes.
  std::memmove(base + len, base, static_cast<size_t>(n));
  return n + static_cast<ssize_t>(len);
}

class DumpFailures : public testing::Test {
 protected:
  // Seams and context outlive a single test, so they are put back here, also when an ASSERT has
  // ended the body early. The send seam is reset too, through its default argument.
  void TearDown() override {
    internal::setDiagSeamsForTest(nullptr, nullptr);
    internal::mutableContext().sockDiagWorks = saved_;
    internal::mutableContext().sockDiag6Works = saved6_;
  }
  // Read when the fixture is constructed, before the test body changes the flags.
  bool saved_ = context().sockDiagWorks;
  bool saved6_ = context().sockDiag6Works;
};

TEST_F(DumpFailures, EachGivesTheAnswerOfTheTables) {
  std::optional<std::string> got = InFreshNetns([] {
    const std::vector<std::pair<std::string, int>> listeners = {{"127.0.0.1", 5432},
                                                                {"127.0.0.2", 80}};
    for (const auto& [ip, port] : listeners) Bound(AF_INET, ip, static_cast<uint16_t>(port));
    Bound(AF_INET6, "::1", 22);
    internal::mutableContext().hostNamespaceInode = 0;
    std::vector<std::string> lines;
    // A failed dump is logged at DEBUG, so at this level it adds no line, and the first line kept
    // is the one about the bindings.
    logging::SetLevel(logging::INFO);
    logging::SetSinkForTest([&](std::string_view l) {
      std::string s(l);
      // Cuts off whatever precedes the marker, so that lines from different runs can be compared
      // as they are.
      if (size_t at = s.find("GPB"); at != std::string::npos) lines.push_back(s.substr(at));
    });
    std::ostringstream out;
    auto run = [&](const std::string& name, internal::DiagSocketFactory factory,
                   internal::DiagReceive receive) {
      internal::setDiagSeamsForTest(factory, receive);
      std::vector<DiagRow> rows;
      // Each spoiled reply is used twice: called directly, to record the error and row count, and
      // then through GetProcessBindings with the same seams, to record the answer a caller gets.
      // The lines are cleared in between so that only the second use is captured.
      int err = ErrorCode(dumpListeners(rows));
      lines.clear();
      BindingsPtr b = GetProcessBindings(static_cast<ns_pid>(::getpid()), 1, "t", false);
      out << name << " err=" << err << " rows=" << rows.size() << " binds=" << String(b.get())
          << " line=" << (lines.empty() ? "" : lines[0]) << "\n";
      internal::setDiagSeamsForTest(nullptr, nullptr);
    };
    // The baseline: with the flag off the bindings come from the text tables. The direct call in
    // run still dumps, since dumpListeners does not look at the flag.
    internal::mutableContext().sockDiagWorks = false;
    run("tables", nullptr, nullptr);
    internal::mutableContext().sockDiagWorks = true;
    run("dump", nullptr, nullptr);
    run(
        "eperm",
        [] {
          errno = EPERM;
          return -1;
        },
        nullptr);
    run("truncated", nullptr, [](int fd, msghdr* msg) {
      ssize_t n = RealReceive(fd, msg);
      // The bytes stay intact and just the flag says that the datagram was cut, so the reader must
      // judge by msg_flags and not by the content.
      msg->msg_flags |= MSG_TRUNC;
      return n;
    });
    run("done-enoent", nullptr, [](int fd, msghdr* msg) {
      return Replace(fd, msg, [](uint32_t seq) { return Code(NLMSG_DONE, -ENOENT, seq); });
    });
    run("error", nullptr, [](int fd, msghdr* msg) {
      return Replace(fd, msg, [](uint32_t seq) { return Code(NLMSG_ERROR, -EINVAL, seq); });
    });
    // The IPv4 dump goes through, the IPv6 one fails: its rows are dropped,
    // not merged with the tables' (that would make each listener ambiguous).
    run("second-family", nullptr, [](int fd, msghdr* msg) {
      ssize_t n = RealReceive(fd, msg);
      inet_diag_msg m;
      // Looks at the first message's payload. The size test keeps out a datagram that holds just
      // an end message, 20 bytes against the 88 needed here.
      if (n >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof m)) {
        std::memcpy(&m, static_cast<char*>(msg->msg_iov[0].iov_base) + sizeof(nlmsghdr), sizeof m);
        if (m.idiag_family == AF_INET6) msg->msg_flags |= MSG_TRUNC;
      }
      return n;
    });
    // Each datagram is flagged, so the second try is spoiled like the first and the dump ends with
    // EAGAIN.
    run("interrupted", nullptr, [](int fd, msghdr* msg) {
      ssize_t n = RealReceive(fd, msg);
      if (n >= static_cast<ssize_t>(sizeof(nlmsghdr))) FlagInterrupted(msg);
      return n;
    });
    run("repeated", nullptr, RepeatFirstRow);
    // Without IPv6 diagnostics the IPv6 rows come from tcp6.
    internal::mutableContext().sockDiag6Works = false;
    // The direct call asks for both families by its default argument and so still reports err=0;
    // the switched-off flag matters for the bindings.
    run("no-ipv6-dump", nullptr, nullptr);
    internal::mutableContext().sockDiag6Works = true;
    // The sink refers to the local `lines` and must be gone before this function returns.
    logging::SetSinkForTest(nullptr);
    return out.str();
  });
  if (!got) GTEST_SKIP() << "needs root for a network namespace";

  // name -> the rest of its line
  std::map<std::string, std::string> result;
  std::istringstream in(*got);
  for (std::string line; std::getline(in, line);) {
    // The name ends at the first space, so names given to run must not contain one.
    result[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  // Drops the error and the row count, which differ between runs by design, and keeps the bindings
  // and log line, which must not differ.
  auto answer = [](const std::string& rest) { return rest.substr(rest.find(" binds=")); };
  ASSERT_EQ(result.count("tables"), 1u) << *got;
  const std::string want = answer(result["tables"]);
  EXPECT_THAT(want, testing::HasSubstr("binds=127.0.0.1:5432,127.0.0.2:80,[::1]:22"));
  EXPECT_THAT(want, testing::HasSubstr("line=GPB found 3 listeners, 0 for [t] pid"));
  // The 13 characters are "err=0 rows=3 ". They show that the dump itself found the three
  // listeners; equal bindings alone could also have come from the tables.
  EXPECT_EQ(result["dump"].substr(0, 13), "err=0 rows=3 ");
  const std::map<std::string, std::string> errs = {
      {"dump", "err=0"},
      {"eperm", "err=" + std::to_string(EPERM)},
      {"truncated", "err=" + std::to_string(EMSGSIZE)},
      {"done-enoent", "err=" + std::to_string(ENOENT)},
      {"error", "err=" + std::to_string(EINVAL)},
      {"second-family", "err=" + std::to_string(EMSGSIZE)},
      {"interrupted", "err=" + std::to_string(EAGAIN)},
      {"repeated", "err=" + std::to_string(EAGAIN)},
      {"no-ipv6-dump", "err=0"}};
  for (const auto& [name, err] : errs) {
    SCOPED_TRACE(name);
    ASSERT_EQ(result.count(name), 1u) << *got;
    EXPECT_EQ(result[name].substr(0, result[name].find(' ')), err);
    EXPECT_EQ(answer(result[name]), want);
  }
}

TEST_F(DumpFailures, ProbeSwitchesOffOnlyForLastingCauses) {
  struct Case {
    const char* name;
    int socketErrno;   // 0: a real socket
    int sendErrno;     // 0: the request is sent
    int32_t doneCode;  // with a real socket: the code of a crafted end
    bool ipv6Only;     // the crafted end answers the IPv6 dump alone
    bool works, works6;
  } cases[] = {
      {"no address family", EAFNOSUPPORT, 0, 0, false, false, true},
      {"no protocol", EPROTONOSUPPORT, 0, 0, false, false, true},
      {"not permitted", EPERM, 0, 0, false, false, true},
      {"no access", EACCES, 0, 0, false, false, true},
      {"request refused", 0, EACCES, 0, false, false, true},
      {"out of descriptors", EMFILE, 0, 0, false, true, true},
      {"no TCP diagnostics", 0, 0, -ENOENT, false, false, true},
      {"invalid request", 0, 0, -EINVAL, false, false, true},
      {"no IPv6 diagnostics", 0, 0, -ENOENT, true, true, false},
      {"IPv6 request invalid", 0, 0, -EINVAL, true, true, false},
      {"out of buffers", 0, 0, -ENOBUFS, false, true, true},
      {"working dump", 0, 0, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::DiagSocketFactory factory;
    if (c.socketErrno != 0) {
      factory = [e = c.socketErrno] {
        errno = e;
        return -1;
      };
    }
    // Left empty, a seam falls back to the system call, so each case replaces just the step that
    // it wants to fail.
    internal::DiagReceive receive;
    if (c.doneCode != 0) {
      // The IPv4 dump is asked first: its sequence number is the first seen,
      // and with ipv6Only its reply stays as the kernel sent it.
      receive = [code = c.doneCode, ipv6Only = c.ipv6Only, first = std::optional<uint32_t>()](
                    int fd, msghdr* msg) mutable {
        ssize_t n = RealReceive(fd, msg);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return n;
        nlmsghdr h;
        std::memcpy(&h, msg->msg_iov[0].iov_base, sizeof h);
        // Remembered across calls in the lambda's own state. Telling the two dumps apart this way
        // relies on each request having its own sequence number.
        if (!first) first = h.nlmsg_seq;
        if (ipv6Only && h.nlmsg_seq == *first) return n;
        Bytes d = Code(NLMSG_DONE, code, h.nlmsg_seq);
        std::memcpy(msg->msg_iov[0].iov_base, d.data(), d.size());
        return static_cast<ssize_t>(d.size());
      };
    }
    internal::DiagSend send;
    if (c.sendErrno != 0) {
      send = [e = c.sendErrno](int, const void*, size_t, const sockaddr*, socklen_t) {
        errno = e;
        return ssize_t{-1};
      };
    }
    internal::setDiagSeamsForTest(factory, receive, send);
    // Both flags start opposite to the expected result, so a probe that leaves one untouched fails
    // the case. It must be able to switch a flag on as well as off.
    internal::mutableContext().sockDiagWorks = !c.works;
    internal::mutableContext().sockDiag6Works = !c.works6;
    probeSockDiag();
    EXPECT_EQ(context().sockDiagWorks, c.works);
    EXPECT_EQ(context().sockDiag6Works, c.works6);
  }
}

TEST_F(DumpFailures, InterruptedOrRepeatingDumpIsTriedOnceMore) {
  std::optional<std::string> got = InFreshNetns([] {
    for (uint16_t port = 5000; port < 5003; ++port) Bound(AF_INET, "127.0.0.1", port);
    Bound(AF_INET6, "::1", 22);
    std::vector<DiagRow> want;
    // The undisturbed dump is the yardstick for the retries: three IPv4 listeners and one IPv6, 4
    // rows. Comparing against an incomplete one would prove nothing.
    if (!dumpListeners(want).ok() || want.size() != 4) return std::string("no clean dump");
    std::ostringstream out;
    // Spoils the first datagram only, or every one.
    constexpr int kAlways = 1 << 30;
    auto spoil = [](std::function<ssize_t(int, msghdr*)> bad, int times) {
      // The counter runs over receives, not over dumps, and starts at 0 for each spoil() call.
      // With times = 1 just the first datagram of the first try is bad, and the retry gets real
      // replies.
      return [bad, times, n = 0](int fd, msghdr* msg) mutable {
        return n++ < times ? bad(fd, msg) : RealReceive(fd, msg);
      };
    };
    auto interrupt = [](int fd, msghdr* msg) {
      ssize_t n = RealReceive(fd, msg);
      if (n >= static_cast<ssize_t>(sizeof(nlmsghdr))) FlagInterrupted(msg);
      return n;
    };
    for (auto [name, bad] :
         {std::pair<const char*, internal::DiagReceive>{"interrupted", interrupt},
          {"repeated", RepeatFirstRow}}) {
      for (int times : {1, kAlways}) {
        internal::setDiagSeamsForTest(nullptr, spoil(bad, times));
        std::vector<DiagRow> rows;
        int err = ErrorCode(dumpListeners(rows));
        // A failed dump leaves `rows` empty, so it compares unequal to the four rows wanted.
        out << name << (times == 1 ? " once" : " always") << ": err=" << err
            << " same=" << (rows == want) << "\n";
      }
    }
    internal::setDiagSeamsForTest(nullptr, nullptr);
    return out.str();
  });
  if (!got) GTEST_SKIP() << "needs root for a network namespace";
  // Once: the retry answers. Always: the dump fails (and the tables answer).
  EXPECT_EQ(*got,
            "interrupted once: err=0 same=1\n"
            "interrupted always: err=" +
                std::to_string(EAGAIN) +
                " same=0\n"
                "repeated once: err=0 same=1\n"
                "repeated always: err=" +
                std::to_string(EAGAIN) + " same=0\n");
}

TEST_F(DumpFailures, ReusePortGroupGrowingBetweenDatagrams) {
  // Listeners enough for several datagrams, most of them one SO_REUSEPORT
  // group; 50 members join it while the first datagram is held. Each
  // socket must be listed once, every one of them.
  std::optional<std::string> got = InFreshNetns([] {
    auto reuse = [](int s) { SetInt(s, SOL_SOCKET, SO_REUSEPORT, 1); };
    for (int i = 0; i < 2000; ++i) {
      if (Bound(AF_INET, "127.0.0.1", 5000, true, reuse) < 0) return std::string("set-up failed");
    }
    bool grown = false;
    internal::setDiagSeamsForTest(nullptr, [&](int fd, msghdr* msg) {
      ssize_t n = RealReceive(fd, msg);
      // The flag limits the growth to the first receive. Should that try be discarded as
      // interrupted or repeating, the second one runs over a group that no longer changes.
      if (!grown) {
        grown = true;
        for (int i = 0; i < 50; ++i) Bound(AF_INET, "127.0.0.1", 5000, true, reuse);
      }
      return n;
    });
    std::vector<DiagRow> rows;
    int err = ErrorCode(dumpListeners(rows));
    internal::setDiagSeamsForTest(nullptr, nullptr);
    std::vector<std::string> dumped;
    for (const DiagRow& r : rows) dumped.push_back(std::to_string(r.inode) + " " + r.ProcText());
    std::sort(dumped.begin(), dumped.end());
    // The tables are read after the growth, so they include the 50 new members. Comparing inodes,
    // not just counts, also catches one socket listed twice while another is left out.
    return "err=" + std::to_string(err) + " rows=" + std::to_string(rows.size()) + "\n" +
           (Join(dumped) == Join(TextRows()) ? "same as the tables" : "differs from the tables");
  });
  if (!got) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_EQ(*got, "err=0 rows=2050\nsame as the tables");
}

TEST_F(DumpFailures, NotUsedForAFixtureTree) {
  // With another /proc root the tables answer and the dump is not asked.
  const std::string saved = core::os::ProcRoot();
  core::os::SetProcRoot(ZR_TESTDATA_DIR "/bindings/proc");
  int asked = 0;
  // The factory counts its calls and fails, so even an attempt that falls back to the tables would
  // show in `asked`.
  internal::setDiagSeamsForTest(
      [&asked] {
        ++asked;
        errno = EPERM;
        return -1;
      },
      nullptr);
  // Switched on so that the foreign /proc root, and not this flag, is what keeps the dump from
  // being used.
  internal::mutableContext().sockDiagWorks = true;
  RequestTables tables;
  EXPECT_FALSE(tables.Host()->fromDump());
  EXPECT_EQ(tables.Host()->size(), 6u);
  EXPECT_EQ(asked, 0);
  // The fixture does not restore the root, so the body must reach this line; the checks above are
  // EXPECTs, which do not end the test.
  core::os::SetProcRoot(saved);
}

TEST(ListenIndexFromDump, CountsPerInodeAndFlagsWideInodes) {
  DiagRow a{4711, 80, AF_INET, {127, 0, 0, 1}};
  DiagRow b{4712, 81, AF_INET, {127, 0, 0, 1}};
  ListenTable rows;
  // Inode 4712 goes in twice: the index must keep both rows and report a count of 2, so that a
  // caller can tell an ambiguous hit from a single one.
  for (const DiagRow& r : {a, b, b}) rows.AddDumpRow(r);
  ListenIndex index(std::move(rows));
  EXPECT_TRUE(index.fromDump());
  EXPECT_EQ(index.size(), 3u);
  ListenIndex::Hit hit = index.Find("4711");
  ASSERT_EQ(hit.count, 1u);
  EXPECT_EQ(hit.Address()->String(), "127.0.0.1:80");
  EXPECT_EQ(hit.Column(), "0100007F:0050");
  EXPECT_EQ(index.Find("4712").count, 2u);
  // A leading part of 4711 and 4712 must not match either of them.
  EXPECT_EQ(index.Find("471").count, 0u);
  EXPECT_FALSE(index.sawWideInode());
  // 2^32 - 1 still fits 32 bits, so it is simply absent and raises no flag. The checks for false
  // have to come before the wider number below is looked up.
  EXPECT_EQ(index.Find("4294967295").count, 0u);
  EXPECT_FALSE(index.sawWideInode());
  // 2^32 + 4711 must not be taken for 4711.
  EXPECT_EQ(index.Find("4294972007").count, 0u);
  EXPECT_TRUE(index.sawWideInode());
}

}  // namespace
}  // namespace sys::ps
