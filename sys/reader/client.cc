/*
 * Asks a separate reader process for facts about processes over a socket, one request at a time,
 * and assembles its packets into a Reply. Call carries the exchange: Ready takes in anything
 * overdue, the request goes out under a fresh sequence number, and Receive and Decode run until
 * the packet marked last. A missed deadline is remembered in late_, and calls then fail at once
 * until Drain finds the end of that overdue answer. A broken connection or a malformed packet ends
 * the whole process through Gone. Prefetched answers are kept in members that the single-item
 * methods consult before they ask.
 */
#include "sys/reader/client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/os/path_error.h"
#include "core/os/retry.h"
#include "log/log.h"

namespace sys::reader {
namespace {

// Without a default case, a compiler can warn when a ProcFile is added but not mapped here.
uint32_t OpenOp(ps::ProcFile file) {
  switch (file) {
    case ps::ProcFile::kCgroup:
      return kOpenCgroup;
    case ps::ProcFile::kTcp:
      return kOpenTcp;
    case ps::ProcFile::kTcp6:
      return kOpenTcp6;
    case ps::ProcFile::kSockstat:
      return kOpenSockstat;
    case ps::ProcFile::kSockstat6:
      return kOpenSockstat6;
  }
  return 0;
}

// For the log line of a call that missed its deadline.
const char* OpName(uint32_t op) {
  switch (op) {
    case 0:
      return "the start-up word";
    case kNamespace:
      return "a namespace identity";
    case kNamespaces:
      return "the namespace listing";
    case kSocketLinks:
      return "descriptor links";
    case kHostname:
      return "an environment";
    case kOpenCgroup:
    case kOpenTcp:
    case kOpenTcp6:
    case kOpenOwnTcp:
    case kOpenOwnTcp6:
      return "a file";
    case kBatch:
      return "a process's batch";
    case kHostnames:
      return "the container names' listing";
    default:
      return "a read";
  }
}

// A read that the reader reports failed with `err` (or that it could not
// be asked for): "process reader: <reason>", code `err`.
core::Error Failed(int err) {
  return core::Error("process reader: " + core::os::ErrnoText(err), err);
}

// Decodes one packet into `reply`; false when it is malformed. `fds` are
// the descriptors that came with it, taken in item order.
bool Decode(const char* data, size_t size, std::vector<core::os::UniqueFd>& fds, uint32_t op,
            Reply& reply, bool& last) {
  PacketHeader h;
  if (size < sizeof h) return false;
  std::memcpy(&h, data, sizeof h);
  if (h.op != op) return false;
  last = h.last != 0;
  // Set only when nonzero, so a later packet without an error does not clear one from an earlier
  // packet.
  if (h.error != 0) reply.error = h.error;
  size_t at = sizeof h;
  size_t nextFd = 0;
  for (uint32_t i = 0; i < h.items; ++i) {
    Item item;
    // The checks keep `at` from passing `size`, so this subtraction cannot wrap around.
    if (size - at < sizeof item) return false;
    std::memcpy(&item, data + at, sizeof item);
    at += sizeof item;
    if (Padded(item.length) > size - at) return false;
    std::string_view payload(data + at, item.length);
    // The next item starts after the padding, while the payload view covers the unpadded length
    // only.
    at += Padded(item.length);
    switch (item.kind) {
      case kItemInode:
        reply.reads.netNamespace = item.a;
        break;
      case kItemPidInode:
        reply.namespaces.push_back({item.a, item.b});
        break;
      case kItemHostname:
        reply.hostname = true;
        // Three outcomes are kept apart: a failed read, a hostname that was found (possibly
        // empty), and a successful read that found none.
        if (item.error != 0) {
          reply.reads.hostname = Failed(item.error);
        } else if (item.a != 0) {
          reply.reads.hostname = std::optional<std::string>(payload);
        } else {
          reply.reads.hostname = std::optional<std::string>();
        }
        break;
      case kItemFile: {
        // The index comes from the packet, so it is checked before it selects an array element.
        if (item.a >= ps::kProcFiles) return false;
        // Marks the file as answered even if opening it failed, so that Batch does not ask for it
        // a second time.
        reply.files[item.a] = true;
        ps::OpenedFile& f = reply.reads.files[item.a];
        if (item.fd != 0) {
          if (nextFd >= fds.size()) return false;
          // A descriptor stands for success whatever the error word says.
          f = std::move(fds[nextFd++]);
        } else {
          // With neither a descriptor nor an error code, the file still has to count as failed,
          // hence EIO.
          f = Failed(item.error != 0 ? item.error : EIO);
        }
        break;
      }
      case kItemLink:
        // The links may span packets; they end with kItemLinksDone.
        if (reply.reads.socketLinks.ok()) reply.reads.socketLinks->emplace_back(payload);
        break;
      case kItemLinksDone:
        // An error at the end replaces the links gathered so far; a partial list is not passed on.
        if (item.error != 0) reply.reads.socketLinks = Failed(item.error);
        break;
      case kItemPidHostname: {
        std::optional<std::string> value;
        if (item.b != 0) value.emplace(payload);
        if (item.error != 0) {
          reply.hostnames.emplace_back(item.a, Failed(item.error));
        } else {
          reply.hostnames.emplace_back(item.a, std::move(value));
        }
        break;
      }
      default:
        return false;
    }
  }
  // Bytes left over after the announced items make the packet malformed too.
  return at == size;
}

}  // namespace

// An `err` of 0 stands for end of file. Callers rely on this not returning and have no path for
// going on afterwards.
[[noreturn]] void Client::Gone(const char* what, int err) {
  std::string reason = err == 0 ? std::string("end of file") : core::os::ErrnoText(err);
  logging::FatalStatusf(kReaderGoneStatus,
                        "The process reader is gone (%s: %s); ending, for the agent to start the "
                        "helper again",
                        what, reason);
}

// From here on Ready refuses requests without waiting, until the last packet numbered `seq` has
// arrived. The hello counts as number 0.
void Client::MissedDeadline(uint32_t op, uint64_t pid, uint32_t seq) {
  late_ = seq;
  logging::Warnf(
      "The process reader has not answered within %d ms (%s, pid %d); requests find nothing "
      "until it answers again",
      static_cast<int64_t>(deadline_.count()), OpName(op), pid);
}

void Client::Answered(const char* buf, size_t size) {
  PacketHeader h;
  std::memcpy(&h, buf, std::min(size, sizeof h));
  // When the overdue packet is the hello itself, its status is taken here, since ReadHello will
  // not see that packet any more.
  if (*late_ == 0 && helloPending_) {
    helloPending_ = false;
    readerStatus_ = h.error;
  }
  late_.reset();
  logging::Infof("The process reader answers again; requests are answered in full");
}

// Takes one packet and returns its size, or 0 when none came by `until`. Without `until` it takes
// only what is already queued and does not wait. A zero-byte receive ends in Gone, so 0 has no
// second meaning. Descriptors from the previous packet that nobody took are closed on entry.
size_t Client::Receive(std::vector<char>& buf, std::vector<core::os::UniqueFd>& fds,
                       std::optional<std::chrono::steady_clock::time_point> until) {
  fds.clear();
  // The time left until `until`, 0 without it.
  auto left = [&until] {
    if (!until) return std::chrono::milliseconds(0);
    // Rounded up, so that 0.3 ms left becomes a wait of 1 ms; rounded down it would be 0 and give
    // up before the deadline.
    return std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  };
  for (;;) {
    if (until && left().count() <= 0) return 0;
    pollfd p{sock_.get(), POLLIN, 0};
    // Interrupted, the wait is tried again with the time left measured anew.
    int ready = core::os::RetryOnEintr(
        [&] { return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left().count(), 0))); });
    if (ready < 0) Gone("poll", errno);
    if (ready == 0) return 0;
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = core::os::RetryOnEintr(
        [&] { return ::recvmsg(sock_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    // Saved at once, because later calls may overwrite errno before it is examined.
    const int err = errno;
    // Descriptors get owners before any check below can leave this round, so none is left open
    // without one.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The header's length includes the header itself. With a 16-byte header and three 4-byte
      // descriptors it is 28, and (28 - 16) / 4 gives 3.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    // Readiness from poll does not guarantee a packet; the loop waits again within the same
    // deadline.
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) continue;
    if (n < 0) Gone("receive", err);
    if (n == 0) Gone("receive", 0);
    // A cut packet or lost descriptors cannot be matched to the items, so the exchange cannot go
    // on.
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        static_cast<size_t>(n) < sizeof(PacketHeader)) {
      Gone("reply", EPROTO);
    }
    return static_cast<size_t>(n);
  }
}

// Empties the queue without waiting. Earlier packets of the overdue answer are dropped as well;
// only its last one ends the silence, because until then more of it may follow.
void Client::Drain() {
  std::vector<char> buf(kMaxPacket);
  std::vector<core::os::UniqueFd> fds;
  for (;;) {
    size_t n = Receive(buf, fds, std::nullopt);
    if (n == 0) return;
    PacketHeader h;
    std::memcpy(&h, buf.data(), sizeof h);
    // Anything else is dropped, its descriptors closed with `fds`.
    if (late_ && h.seq == *late_ && h.last != 0) Answered(buf.data(), n);
  }
}

// The hello is awaited at first use and read once. While it is overdue this returns false at once,
// so only the first caller spends the deadline on it.
bool Client::ReadHello() {
  if (!helloPending_) return true;
  if (late_) return false;
  std::vector<char> buf(kMaxPacket);
  std::vector<core::os::UniqueFd> fds;
  size_t n = Receive(buf, fds, std::chrono::steady_clock::now() + deadline_);
  if (n == 0) {
    MissedDeadline(0, 0, 0);
    return false;
  }
  PacketHeader h;
  std::memcpy(&h, buf.data(), sizeof h);
  if (h.op != 0 || h.seq != 0 || h.last != 1) Gone("start", EPROTO);
  helloPending_ = false;
  readerStatus_ = h.error;
  return true;
}

// Gives -1 until the hello has arrived. Unlike Ready, it still gives the known status while a
// later request is overdue.
int32_t Client::ReaderStatus() {
  if (late_) Drain();
  return ReadHello() ? readerStatus_ : -1;
}

bool Client::Ready() {
  if (late_) Drain();
  return !late_ && ReadHello();
}

Reply Client::Call(uint32_t op, uint64_t pid) {
  Reply reply;
  if (!Ready()) {
    reply.error = ps::kReaderSilent;
    return reply;
  }
  if (++seq_ == 0) seq_ = 1;  // 0 stays the hello's
  const uint32_t seq = seq_;
  Request req{op, seq, pid};
  ssize_t n =
      core::os::RetryOnEintr([&] { return ::send(sock_.get(), &req, sizeof req, MSG_NOSIGNAL); });
  if (n < 0) Gone("send", errno);
  if (n != static_cast<ssize_t>(sizeof req)) Gone("send", EPROTO);
  // One deadline covers all packets of the answer. The hello has its own, so a first call can wait
  // for nearly two.
  const auto until = std::chrono::steady_clock::now() + deadline_;
  std::vector<char> buf(kMaxPacket);
  std::vector<core::os::UniqueFd> fds;
  for (bool last = false; !last;) {
    size_t got = Receive(buf, fds, until);
    if (got == 0) {
      MissedDeadline(op, pid, seq);
      // Discards the packets decoded so far, so that a caller does not take half an answer for a
      // whole one.
      reply = Reply();
      reply.error = ps::kReaderSilent;
      return reply;
    }
    PacketHeader h;
    std::memcpy(&h, buf.data(), sizeof h);
    if (h.seq != seq) continue;  // an earlier request's, dropped with its descriptors
    if (!Decode(buf.data(), got, fds, op, reply, last)) Gone("reply", EPROTO);
  }
  return reply;
}

core::Result<ps::ns_inode> Client::NetNamespace(ps::ns_pid pid) {
  ps::ns_inode inode = 0;
  if (Cached(pid)) {
    inode = cache_.reads.netNamespace;
  } else {
    Reply r = Call(kNamespace, pid);
    if (r.error != 0) return Failed(r.error);
    inode = r.reads.netNamespace;
  }
  // The reader answers 0 for a namespace it cannot read.
  if (inode == 0) return Failed(ENOENT);
  return inode;
}

// A listing kept by PrefetchHostnames is handed out once; the next call asks the reader again.
std::vector<ps::PidNamespace> Client::Namespaces() {
  if (namespaces_) {
    std::vector<ps::PidNamespace> out = std::move(*namespaces_);
    namespaces_.reset();
    return out;
  }
  Reply r = Call(kNamespaces, 0);
  if (r.error != 0) return {};
  return std::move(r.namespaces);
}

core::Result<std::vector<std::string>> Client::SocketLinks(ps::ns_pid pid) {
  if (Cached(pid)) return cache_.reads.socketLinks;
  Reply r = Call(kSocketLinks, pid);
  if (r.error != 0) return Failed(r.error);
  return std::move(r.reads.socketLinks);
}

// Looks in the prefetched batch first, then in the prefetched listing, and asks the reader only
// when neither has an answer. A stored failure counts as an answer.
core::Result<std::optional<std::string>> Client::Hostname(ps::ns_pid pid) {
  if (Cached(pid) && cache_.hostname) return cache_.reads.hostname;
  if (auto it = hostnames_.find(pid); it != hostnames_.end()) return it->second;
  Reply r = Call(kHostname, pid);
  if (r.error != 0) return Failed(r.error);
  return std::move(r.reads.hostname);
}

// A prefetched descriptor has a single owner and moves to the caller, so it can serve one call
// only.
ps::OpenedFile Client::Open(ps::ns_pid pid, ps::ProcFile file) {
  const auto i = static_cast<size_t>(file);
  if (Cached(pid) && cache_.files[i]) {
    cache_.files[i] = false;  // taken: the next asks again
    return std::move(cache_.reads.files[i]);
  }
  Reply r = Call(OpenOp(file), pid);
  if (r.error != 0) return Failed(r.error);
  return std::move(r.reads.files[i]);
}

// Other files are refused with EINVAL without asking the reader.
ps::OpenedFile Client::OpenOwn(ps::ProcFile file) {
  if (file != ps::ProcFile::kTcp && file != ps::ProcFile::kTcp6) return Failed(EINVAL);
  Reply r = Call(file == ps::ProcFile::kTcp ? kOpenOwnTcp : kOpenOwnTcp6, 0);
  if (r.error != 0) return Failed(r.error);
  return std::move(r.reads.files[static_cast<size_t>(file)]);
}

ps::PidReads Client::Batch(ps::ns_pid pid) {
  Reply r = Call(kBatch, pid);
  if (r.error == 0) {
    // What the batch left out, one by one.
    if (!r.hostname) r.reads.hostname = Hostname(pid);
    for (size_t i = 0; i < ps::kProcFiles; ++i) {
      if (!r.files[i]) r.reads.files[i] = Open(pid, static_cast<ps::ProcFile>(i));
    }
  }
  // An error for the batch as a whole outweighs anything that did arrive: the hostname, the links
  // and each file all carry it.
  if (r.error != 0) {
    ps::PidReads failed;
    failed.hostname = Failed(r.error);
    failed.socketLinks = Failed(r.error);
    for (ps::OpenedFile& f : failed.files) f = Failed(r.error);
    return failed;
  }
  return std::move(r.reads);
}

// Replaces what was kept for an earlier process. The pid is recorded only after success, and a
// failure leaves nothing cached, so later calls go to the reader.
void Client::Prefetch(ps::ns_pid pid) {
  cache_ = Call(kBatch, pid);
  if (cache_.error != 0) {
    Forget();
    return;
  }
  cachedPid_ = pid;
}

// Clears the old listing first, so a failed request leaves no outdated names behind. If a pid is
// listed twice, the first entry stays. An empty namespace list is kept too and answers the next
// Namespaces call.
void Client::PrefetchHostnames() {
  ForgetHostnames();
  Reply r = Call(kHostnames, 0);
  if (r.error != 0) return;
  for (auto& [pid, value] : r.hostnames) hostnames_.emplace(pid, std::move(value));
  namespaces_ = std::move(r.namespaces);
}

void Client::ForgetHostnames() {
  hostnames_.clear();
  namespaces_.reset();
}

void Client::Forget() {
  cachedPid_.reset();
  // Also closes prefetched descriptors that no Open call has taken.
  cache_ = Reply();
}

}  // namespace sys::reader
