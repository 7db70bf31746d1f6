/*
 * Answers requests for process details one at a time over a message socket. Run receives a packet,
 * Handle checks its size, operation and pid, then reads through reads_ and hands each result to a
 * ReplyWriter, which packs items into packets and sends them. A failed read travels inside the
 * reply and the loop goes on; a failed send or receive ends it. The pid limit and the reader's own
 * namespace are read once, at construction, and every later request is judged against them.
 */
#include "sys/privileged/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/os/retry.h"
#include "core/text/ascii.h"

namespace sys::reader {
namespace {

// The kernel's own limit when pid_max cannot be read.
constexpr uint64_t kPidMaxLimit = 4 * 1024 * 1024;

// Every failure, whether of the open, the read or the parse, or a value of 0, falls back to
// kPidMaxLimit, so the range check in Handle has a nonzero bound.
uint64_t ReadPidMax(int procFd) {
  core::os::UniqueFd fd(::openat(procFd, "sys/kernel/pid_max", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return kPidMaxLimit;
  char buf[32] = {};
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return kPidMaxLimit;
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::optional<uint64_t> v = core::text::ParseDecimal(text);
  return v && *v > 0 ? *v : kPidMaxLimit;
}

// Builds the packets of one reply and sends each once it is full.
class ReplyWriter {
 public:
  // Reset leaves room for the header at the front of buf_, so items can be appended before the
  // header's contents are known. `error` goes into every packet of the reply.
  ReplyWriter(int sock, uint32_t op, uint32_t seq, int32_t error = 0)
      : sock_(sock), op_(op), seq_(seq), error_(error) {
    Reset();
  }

  // Overwrites the item's length and fd from the arguments, so callers leave them 0. The
  // descriptor is only borrowed: its number waits in fds_ until Send, so the caller must keep it
  // open until then, at the latest through Finish.
  void Add(Item item, std::string_view payload = {}, int fd = -1) {
    item.length = static_cast<uint32_t>(payload.size());
    item.fd = fd >= 0 ? 1 : 0;
    size_t need = sizeof(Item) + Padded(payload.size());
    // An item is never split: when it would not fit, or would bring a fourth descriptor, the
    // packet so far goes out first. A 5-byte payload needs 32 + 8 = 40 bytes, and resize zeroes
    // the 3 bytes of padding.
    if (buf_.size() + need > kMaxPacket || (fd >= 0 && fds_.size() == kMaxFds)) Send(false);
    size_t at = buf_.size();
    buf_.resize(at + need);
    std::memcpy(buf_.data() + at, &item, sizeof item);
    if (!payload.empty())
      std::memcpy(buf_.data() + at + sizeof item, payload.data(), payload.size());
    if (fd >= 0) fds_.push_back(fd);
    ++items_;
  }

  // Sends the last packet; the result is 0 or the first errno of sending.
  int Finish() {
    Send(true);
    return err_;
  }

 private:
  void Reset() {
    buf_.assign(sizeof(PacketHeader), '\0');
    fds_.clear();
    items_ = 0;
  }

  // The header is written here because the item count and the last flag are known only now.
  void Send(bool last) {
    PacketHeader h{op_, last ? 1u : 0u, items_, error_, seq_, 0};
    std::memcpy(buf_.data(), &h, sizeof h);
    iovec iov{buf_.data(), buf_.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)] = {};
    if (!fds_.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds_.size());
      auto* c = reinterpret_cast<cmsghdr*>(control);  // the first header
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds_.size());
      std::memcpy(CMSG_DATA(c), fds_.data(), sizeof(int) * fds_.size());
    }
    // After one failure nothing more is sent, but the buffers are still reset, so callers can go
    // on adding and learn of the first errno from Finish.
    if (err_ == 0) {
      ssize_t n = core::os::RetryOnEintr([&] { return ::sendmsg(sock_, &msg, MSG_NOSIGNAL); });
      if (n < 0) err_ = errno;
    }
    Reset();
  }

  int sock_;
  uint32_t op_;
  uint32_t seq_;
  int32_t error_;
  std::vector<char> buf_;
  std::vector<int> fds_;
  uint32_t items_ = 0;
  int err_ = 0;
};

// An unknown operation also gives false here; Handle asks Known first.
bool TakesPid(uint32_t op) {
  switch (op) {
    case kNamespace:
    case kSocketLinks:
    case kHostname:
    case kOpenCgroup:
    case kOpenTcp:
    case kOpenTcp6:
    case kBatch:
    case kOpenSockstat:
    case kOpenSockstat6:
      return true;
    default:
      return false;
  }
}

// Relies on the operations being numbered without gaps from kNamespace to kOpenSockstat6; one
// added after the last needs this bound moved.
bool Known(uint32_t op) { return op >= kNamespace && op <= kOpenSockstat6; }

// The errno an item carries for a read: 0 for success.
template <class T>
int ErrorOf(const core::Result<T>& r) {
  return r.ok() ? 0 : r.error().code();
}

void AddFile(ReplyWriter& w, ps::ProcFile which, ps::OpenedFile& file) {
  Item item{kItemFile, ErrorOf(file), static_cast<uint64_t>(which), 0, 0, 0};
  w.Add(item, {}, file.ok() ? file->get() : -1);
}

// A value ends within the environment's first ps::kEnvironLimit bytes, so
// that one fits a packet with its item.
static_assert(sizeof(PacketHeader) + sizeof(Item) + ps::kEnvironLimit <= kMaxPacket);

// The view points into `value`, which must live until Add has copied the text.
std::string_view HostnameText(const std::optional<std::string>& value) {
  std::string_view text = value ? std::string_view(*value) : std::string_view();
  return text.substr(0, ps::kEnvironLimit);
}

// Keeps three outcomes apart: an errno with a = 0, no variable (error 0, a = 0), and a value,
// possibly empty (error 0, a = 1).
void AddHostname(ReplyWriter& w, const core::Result<std::optional<std::string>>& value) {
  const std::optional<std::string> none;
  const std::optional<std::string>& v = value.ok() ? *value : none;
  w.Add(Item{kItemHostname, ErrorOf(value), v ? 1u : 0u, 0, 0, 0}, HostnameText(v));
}

void AddLinks(ReplyWriter& w, const core::Result<std::vector<std::string>>& links) {
  if (links.ok()) {
    for (const std::string& link : *links) {
      std::string_view text(link);
      if (text.size() > 4096) continue;  // never a socket's
      w.Add(Item{kItemLink, 0, 0, 0, 0, 0}, text);
    }
  }
  // Sent after a failed listing too, so the receiver can tell an error from a process without
  // sockets.
  w.Add(Item{kItemLinksDone, ErrorOf(links), 0, 0, 0, 0});
}

}  // namespace

Server::Server(int sock, int procFd, int pidDirFd)
    : sock_(sock), reads_(procFd, pidDirFd), pidMax_(ReadPidMax(procFd)) {
  struct stat st {};
  // Flags of 0 follow the link, which gives the namespace's inode and not the link's own. On
  // failure 0 stays, and no process then counts as being in the reader's namespace.
  ownNamespace_ = ::fstatat(procFd, "self/ns/net", &st, 0) == 0 ? st.st_ino : 0;
}

int Server::Run() {
  // One byte more than a request, so that a longer message shows.
  alignas(Request) char buf[sizeof(Request) + 8];
  for (;;) {
    // MSG_TRUNC makes recv return the message's real length even when it exceeds the buffer, so
    // `n` can be larger than sizeof buf.
    ssize_t n = core::os::RetryOnEintr([&] { return ::recv(sock_, buf, sizeof buf, MSG_TRUNC); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int err = Handle(std::span<const char>(buf, sizeof buf), static_cast<size_t>(n))) {
      return err;
    }
  }
}

int Server::Handle(std::span<const char> data, size_t bytes) {
  Request req;
  if (bytes != sizeof req || data.size() < sizeof req) {
    // As much of the request's head as came, for the helper to match.
    const size_t head = std::min({bytes, data.size(), offsetof(Request, pid)});
    // Copies at most the 8 bytes of op and seq. A 6-byte message gets its op back but seq 0, since
    // its seq came only in part; a 300-byte one gets both.
    std::memcpy(&req, data.data(), head);
    return ReplyWriter(sock_, head >= sizeof req.op ? req.op : 0,
                       head >= offsetof(Request, pid) ? req.seq : 0, EINVAL)
        .Finish();
  }
  std::memcpy(&req, data.data(), sizeof req);
  // Operations without a pid must send 0, and the others a pid from 1 to pidMax_.
  const bool valid =
      Known(req.op) && (TakesPid(req.op) ? req.pid != 0 && req.pid <= pidMax_ : req.pid == 0);
  if (!valid) return ReplyWriter(sock_, req.op, req.seq, EINVAL).Finish();

  ReplyWriter w(sock_, req.op, req.seq);
  const ps::ns_pid pid = req.pid;
  switch (req.op) {
    case kNamespace: {
      core::Result<ps::ns_inode> inode = reads_.NetNamespace(pid);
      // A failed read shows only as identity 0; the item's error stays 0.
      w.Add(Item{kItemInode, 0, inode.ok() ? *inode : 0, 0, 0, 0});
      break;
    }
    case kNamespaces:
      for (const ps::PidNamespace& e : reads_.Namespaces()) {
        w.Add(Item{kItemPidInode, 0, e.pid, e.inode, 0, 0});
      }
      break;
    case kSocketLinks:
      AddLinks(w, reads_.SocketLinks(pid));
      break;
    case kHostname:
      AddHostname(w, reads_.Hostname(pid));
      break;
    case kOpenCgroup:
    case kOpenTcp:
    case kOpenTcp6: {
      // Operations 5, 6 and 7 become 0, 1 and 2, so ProcFile must begin with these three files in
      // the same order.
      auto which = static_cast<ps::ProcFile>(req.op - kOpenCgroup);
      ps::OpenedFile file = reads_.Open(pid, which);
      AddFile(w, which, file);
      return w.Finish();  // before the descriptor closes
    }
    case kOpenSockstat:
    case kOpenSockstat6: {
      auto which = req.op == kOpenSockstat ? ps::ProcFile::kSockstat : ps::ProcFile::kSockstat6;
      ps::OpenedFile file = reads_.Open(pid, which);
      AddFile(w, which, file);
      return w.Finish();
    }
    case kOpenOwnTcp:
    case kOpenOwnTcp6: {
      auto which = req.op == kOpenOwnTcp ? ps::ProcFile::kTcp : ps::ProcFile::kTcp6;
      ps::OpenedFile file = reads_.OpenOwn(which);
      AddFile(w, which, file);
      return w.Finish();
    }
    case kHostnames:
      for (const ps::PidNamespace& e : reads_.Namespaces()) {
        w.Add(Item{kItemPidInode, 0, e.pid, e.inode, 0, 0});
        // Identity 0 means the namespace is not known, so no hostname is read for it.
        if (e.inode == 0 || e.inode == ownNamespace_) continue;
        core::Result<std::optional<std::string>> value = reads_.Hostname(e.pid);
        const bool has = value.ok() && value->has_value();
        // The temporary optional passed to HostnameText lives until the end of this whole
        // statement, so the view is still valid while Add copies it.
        w.Add(Item{kItemPidHostname, ErrorOf(value), e.pid, has ? 1u : 0u, 0, 0},
              HostnameText(has ? *value : std::nullopt));
      }
      break;
    case kBatch: {
      // All of one process. One of the reader's own namespace is read in
      // the host's view: its environment and tables are not needed.
      ps::PidReads r = reads_.Batch(pid, ownNamespace_);
      // Without the test for 0, a process whose namespace could not be read would pass as the
      // reader's own whenever ownNamespace_ is 0 too, and its hostname and files would be left
      // out.
      const bool own = r.netNamespace != 0 && r.netNamespace == ownNamespace_;
      w.Add(Item{kItemInode, 0, r.netNamespace, 0, 0, 0});
      if (!own) {
        AddHostname(w, r.hostname);
        // With five files open, the fourth descriptor starts a second packet, so one batch's files
        // can be spread over two.
        for (size_t i = 0; i < ps::kProcFiles; ++i) {
          AddFile(w, static_cast<ps::ProcFile>(i), r.files[i]);
        }
      }
      AddLinks(w, r.socketLinks);
      return w.Finish();  // before the descriptors close
    }
  }
  return w.Finish();
}

}  // namespace sys::reader
