#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "log/log.h"
#include "sys/privileged/server.h"
#include "sys/reader/client.h"

namespace sys::reader {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const ps::OpenedFile& f) {
  std::string out;
  if (f.ok() && f->valid()) (void)core::os::ReadAll(f->get(), "test", &out);
  return out;
}

// The errno of a read: 0 when it succeeded.
template <class T>
int Code(const core::Result<T>& r) {
  return r.ok() ? 0 : r.error().code();
}

// A read's value, or T() when it failed.
template <class T>
T Value(const core::Result<T>& r) {
  return r.ok() ? *r : T();
}

// The two reads into out-parameters, as the comparisons below use them.
int SocketLinks(ps::ProcReads& reads, ps::ns_pid pid, std::vector<std::string>& out) {
  core::Result<std::vector<std::string>> got = reads.SocketLinks(pid);
  out = Value(got);
  return Code(got);
}
int Hostname(ps::ProcReads& reads, ps::ns_pid pid, std::optional<std::string>& out) {
  core::Result<std::optional<std::string>> got = reads.Hostname(pid);
  out = Value(got);
  return Code(got);
}

// A proc tree with process 42 (environment, control groups, tables, a
// namespace file and descriptors of which two are sockets) and process 7,
// and a reader serving it on one end of a socket pair.
class Reader : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reader-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::path p42 = root_ / "42";
    fs::create_directories(p42 / "fd");
    fs::create_directories(p42 / "ns");
    fs::create_directories(p42 / "net");
    fs::create_directories(root_ / "7" / "ns");
    fs::create_directories(root_ / "net");
    fs::create_directories(root_ / "sys" / "kernel");
    fs::create_directories(root_ / "self");
    Put("42/environ", std::string("PATH=/bin\0XHOSTNAME=no\0HOSTNAME=abc\0HOSTNAME=def\0", 48));
    Put("42/cgroup", "0::/x\n");
    Put("42/stat", Stat(4242));
    Put("42/net/tcp", "tcp header\n");
    Put("42/net/tcp6", "tcp6 header\n");
    Put("42/net/sockstat", "TCP: inuse 2\n");
    Put("42/net/sockstat6", "TCP6: inuse 0\n");
    Put("42/ns/net", "");
    Put("7/ns/net", "");
    Put("net/tcp", "own tcp\n");
    Put("net/tcp6", "own tcp6\n");
    Put("sys/kernel/pid_max", "100\n");
    fs::create_symlink("socket:[1111]", p42 / "fd" / "3");
    fs::create_symlink("/dev/null", p42 / "fd" / "0");
    fs::create_symlink("socket:[22]", p42 / "fd" / "10");
    fs::create_symlink("pipe:[5]", p42 / "fd" / "4");
    fs::create_symlink("/etc/passwd", root_ / "9");  // a link, not a process
    rootFd_ = core::os::UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd_.valid());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    serverEnd_ = core::os::UniqueFd(sv[1]);
    client_.emplace(core::os::UniqueFd(sv[0]));
    server_ = std::thread([this] {
      Server s(serverEnd_.get(), rootFd_.get());
      served_ = s.Run();
    });
  }
  void TearDown() override {
    StopServer();
    fs::remove_all(root_);
  }
  void StopServer() {
    if (!server_.joinable()) return;
    ::shutdown(client_->fd(), SHUT_WR);
    server_.join();
  }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(root_ / name, std::ios::binary) << text;
  }
  // A stat line with the start time `start` (field 22), after a name with
  // blanks and a parenthesis.
  static std::string Stat(uint64_t start) {
    std::string line = "42 (a b) c) S";
    for (int field = 4; field <= 21; ++field) {
      line += ' ';
      line += std::to_string(field);
    }
    line += ' ';
    line += std::to_string(start);
    line += " 23 24\n";
    return line;
  }
  // Sends raw bytes and returns the header of the reply.
  PacketHeader Raw(const void* data, size_t size) {
    EXPECT_EQ(::send(client_->fd(), data, size, 0), static_cast<ssize_t>(size));
    char buf[kMaxPacket];
    PacketHeader h;
    ssize_t n = ::recv(client_->fd(), buf, sizeof buf, 0);
    EXPECT_GE(n, static_cast<ssize_t>(sizeof h));
    std::memcpy(&h, buf, sizeof h);
    return h;
  }

  fs::path root_;
  core::os::UniqueFd rootFd_, serverEnd_;
  std::optional<Client> client_;
  std::thread server_;
  int served_ = -1;
};

TEST_F(Reader, AnswersAsTheInProcessReadsDo) {
  ps::LocalProcReads local(rootFd_.get());
  Client& c = *client_;

  EXPECT_NE(Value(c.NetNamespace(42)), 0u);
  EXPECT_EQ(Value(c.NetNamespace(42)), Value(local.NetNamespace(42)));
  EXPECT_EQ(Value(c.NetNamespace(43)), 0u);

  std::vector<ps::PidNamespace> all = c.Namespaces();
  ASSERT_EQ(all.size(), 2u);  // 42 before 7, the link 9 left out
  EXPECT_EQ(all[0].pid, 42u);
  EXPECT_EQ(all[0].inode, Value(local.NetNamespace(42)));
  EXPECT_EQ(all[1].pid, 7u);

  std::vector<std::string> links;
  EXPECT_EQ(SocketLinks(c, 42, links), 0);
  EXPECT_EQ(links, (std::vector<std::string>{"socket:[22]", "socket:[1111]"}));
  EXPECT_EQ(SocketLinks(c, 7, links), ENOENT);
  EXPECT_TRUE(links.empty());

  std::optional<std::string> host;
  EXPECT_EQ(Hostname(c, 42, host), 0);
  EXPECT_EQ(host, "abc");
  EXPECT_EQ(Hostname(c, 7, host), ENOENT);
  EXPECT_FALSE(host);

  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kCgroup)), "0::/x\n");
  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kTcp6)), "tcp6 header\n");
  EXPECT_EQ(Code(c.Open(7, ps::ProcFile::kTcp)), ENOENT);
  EXPECT_EQ(Slurp(c.OpenOwn(ps::ProcFile::kTcp)), "own tcp\n");
  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kSockstat)), "TCP: inuse 2\n");
  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kSockstat6)), "TCP6: inuse 0\n");
  EXPECT_EQ(Code(c.OpenOwn(ps::ProcFile::kSockstat)), EINVAL);

  ps::PidReads b = c.Batch(42);
  EXPECT_EQ(b.netNamespace, Value(local.NetNamespace(42)));
  EXPECT_EQ(Value(b.hostname), "abc");
  EXPECT_EQ(Value(b.socketLinks).size(), 2u);
  EXPECT_EQ(Slurp(b.files[0]), "0::/x\n");
  EXPECT_EQ(Slurp(b.files[1]), "tcp header\n");
  EXPECT_EQ(Slurp(b.files[2]), "tcp6 header\n");
  EXPECT_EQ(Slurp(b.files[3]), "TCP: inuse 2\n");
  EXPECT_EQ(Slurp(b.files[4]), "TCP6: inuse 0\n");
}

// Both forms read the environment up to kEnvironLimit: a HOSTNAME= entry
// counts when it ends within it.
TEST_F(Reader, TheEnvironmentIsReadUpToItsLimitInBothForms) {
  using ps::kEnvironLimit;
  const std::string key = "HOSTNAME=";
  // Padding of `n` bytes in entries, each ended by its zero byte.
  auto pad = [](size_t n) {
    std::string out;
    while (n > 0) {
      const size_t entry = std::min<size_t>(n, 1000);
      out += std::string(entry - 1, 'x');
      out += '\0';
      n -= entry;
    }
    return out;
  };
  const std::string name = "0123456789ab";
  const std::string entry = key + name + '\0';
  const std::string longValue(kEnvironLimit - key.size() - 1, 'v');
  struct Case {
    const char* what;
    std::string environ;
    std::optional<std::string> hostname;
  };
  const Case cases[] = {
      {"ending on the limit's last byte", pad(kEnvironLimit - entry.size()) + entry, name},
      {"its zero byte beyond the limit", pad(kEnvironLimit - entry.size() + 1) + entry,
       std::nullopt},
      {"beginning beyond the limit", pad(kEnvironLimit) + entry, std::nullopt},
      {"unended, the file ending within the limit", pad(100) + key + name, name},
      {"the first of two, across a chunk's end",
       pad(ps::kEnvironChunk - 4) + entry + key + "second" + '\0', name},
      {"a value as long as the limit allows", key + longValue + '\0', longValue},
      {"the limit's worth of one entry, unended", key + longValue + "vv" + pad(5000), std::nullopt},
      {"a huge environment without one", pad(8 * kEnvironLimit), std::nullopt},
  };
  ps::LocalProcReads local(rootFd_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Put("42/environ", c.environ);
    core::Result<std::optional<std::string>> split = client_->Hostname(42);
    core::Result<std::optional<std::string>> inProcess = local.Hostname(42);
    core::Result<std::optional<std::string>> batch = client_->Batch(42).hostname;
    ASSERT_TRUE(split.ok() && inProcess.ok() && batch.ok());
    EXPECT_EQ(*split, c.hostname);
    EXPECT_EQ(*inProcess, c.hostname);
    EXPECT_EQ(*batch, c.hostname);
  }
}

// Reading stops at the first HOSTNAME= entry and at the limit: an
// environment whose writer never ends it still gets an answer.
TEST_F(Reader, TheEnvironmentIsReadNoFurtherThanNeeded) {
  struct Case {
    const char* what;
    std::string written;  // before the writer waits
    std::optional<std::string> hostname;
  };
  const Case cases[] = {
      {"an entry early", std::string("A=1\0HOSTNAME=early\0B=2\0", 24), "early"},
      {"none within the limit", std::string(ps::kEnvironLimit + 10, 'x'), std::nullopt},
  };
  ps::LocalProcReads local(rootFd_.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path fifo = root_ / "42" / "environ";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    bool timedOut = false;
    std::thread writer([&] {
      core::os::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
      if (!w.valid()) return;
      (void)core::os::WriteAll(w.get(), c.written);
      std::unique_lock<std::mutex> lock(m);
      timedOut = !cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered; });
    });
    core::Result<std::optional<std::string>> value = local.Hostname(42);
    {
      std::lock_guard<std::mutex> lock(m);
      answered = true;
    }
    cv.notify_all();
    writer.join();
    EXPECT_FALSE(timedOut) << "read on until the writer gave up";
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, c.hostname);
  }
}

TEST_F(Reader, NeverFollowsALinkItDidNotBuild) {
  fs::remove(root_ / "42" / "cgroup");
  fs::create_symlink("/etc/passwd", root_ / "42" / "cgroup");
  EXPECT_EQ(Code(client_->Open(42, ps::ProcFile::kCgroup)), ELOOP);
}

TEST_F(Reader, PrefetchAnswersFromTheBatchEachDescriptorOnce) {
  client_->Prefetch(42);
  fs::remove_all(root_ / "42");  // only the batch knows it now
  std::optional<std::string> host;
  EXPECT_EQ(Hostname(*client_, 42, host), 0);
  EXPECT_EQ(host, "abc");
  EXPECT_EQ(Slurp(client_->Open(42, ps::ProcFile::kTcp)), "tcp header\n");
  EXPECT_EQ(Code(client_->Open(42, ps::ProcFile::kTcp)), ENOENT);  // asked afresh
  client_->Forget();
  EXPECT_EQ(Value(client_->NetNamespace(42)), 0u);
}

TEST_F(Reader, PrefetchedHostnamesAnswerUntilForgotten) {
  const std::vector<ps::PidNamespace> listed = client_->Namespaces();
  client_->PrefetchHostnames();
  fs::remove_all(root_ / "7");  // listed with the names, asked no more
  std::vector<ps::PidNamespace> withNames = client_->Namespaces();
  ASSERT_EQ(withNames.size(), listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(withNames[i].pid, listed[i].pid);
    EXPECT_EQ(withNames[i].inode, listed[i].inode);
  }
  EXPECT_LT(client_->Namespaces().size(), listed.size());  // asked afresh
  Put("42/environ", std::string("HOSTNAME=later\0", 15));
  std::optional<std::string> host;
  EXPECT_EQ(Hostname(*client_, 42, host), 0);
  EXPECT_EQ(host, "abc");  // from the one reply
  EXPECT_EQ(Hostname(*client_, 7, host), ENOENT);
  EXPECT_FALSE(host);
  client_->ForgetHostnames();
  EXPECT_EQ(Hostname(*client_, 42, host), 0);
  EXPECT_EQ(host, "later");  // asked afresh
}

TEST_F(Reader, ABatchForTheReadersOwnNamespaceLeavesTheNamespacePartsOut) {
  // The tree's "self" shares 42's namespace; the server learns it at start.
  StopServer();
  fs::create_directories(root_ / "self" / "ns");
  fs::create_hard_link(root_ / "42" / "ns" / "net", root_ / "self" / "ns" / "net");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  serverEnd_ = core::os::UniqueFd(sv[1]);
  client_.emplace(core::os::UniqueFd(sv[0]));
  server_ = std::thread([this] { served_ = Server(serverEnd_.get(), rootFd_.get()).Run(); });

  client_->Prefetch(42);
  Put("42/environ", std::string("HOSTNAME=later\0", 15));
  std::vector<std::string> links;
  EXPECT_EQ(SocketLinks(*client_, 42, links), 0);
  EXPECT_EQ(links.size(), 2u);  // from the batch
  std::optional<std::string> host;
  EXPECT_EQ(Hostname(*client_, 42, host), 0);
  EXPECT_EQ(host, "later");  // asked afresh
  EXPECT_EQ(Value(client_->Batch(42).hostname), "later");
}

// A batch that meets a change of its process while it reads: its
// environment is a FIFO, whose writer changes the tree before it writes.
TEST_F(Reader, ABatchIsAllOfOneProcessOrNothing) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool gone;  // the batch fails as for a process that is gone
  } cases[] = {
      {"same process", [] {}, false},
      {"another start time", [this] { Put("42/stat", Stat(4343)); }, true},
      {"stat gone", [this] { fs::remove(root_ / "42" / "stat"); }, true},
      {"directory replaced by another process's",
       [this] {
         fs::rename(root_ / "42", root_ / "42.old");
         fs::create_directories(root_ / "42" / "fd");
         Put("42/stat", Stat(4242));
         Put("42/cgroup", "0::/another\n");
         fs::create_symlink("socket:[999]", root_ / "42" / "fd" / "3");
       },
       false},
  };
  const core::os::UniqueFd spare(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 300));
  const int pidDir = spare.get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "42.old");
    TearDown();
    SetUp();
    fs::remove(root_ / "42" / "environ");
    ASSERT_EQ(::mkfifo((root_ / "42" / "environ").c_str(), 0600), 0);
    std::thread writer([&] {
      core::os::UniqueFd w(::open((root_ / "42" / "environ").c_str(), O_WRONLY | O_CLOEXEC));
      c.change();
      (void)core::os::WriteAll(w.get(), std::string_view("HOSTNAME=abc\0", 13));
    });
    // On a fixed number, as the reader has it.
    ps::LocalProcReads local(rootFd_.get(), pidDir);
    ps::PidReads b = local.Batch(42);
    writer.join();
    EXPECT_EQ(::fcntl(pidDir, F_GETFD), -1);  // closed after the batch
    if (c.gone) {
      EXPECT_EQ(b.netNamespace, 0u);
      EXPECT_EQ(Code(b.hostname), ENOENT);
      for (const ps::OpenedFile& f : b.files) EXPECT_EQ(Code(f), ENOENT);
      EXPECT_EQ(Code(b.socketLinks), ENOENT);
    } else {
      // Everything from the directory the batch began with.
      EXPECT_NE(b.netNamespace, 0u);
      EXPECT_EQ(Value(b.hostname), "abc");
      EXPECT_EQ(Slurp(b.files[0]), "0::/x\n");
      EXPECT_EQ(Slurp(b.files[1]), "tcp header\n");
      EXPECT_EQ(Value(b.socketLinks), (std::vector<std::string>{"socket:[22]", "socket:[1111]"}));
    }
  }
  fs::remove_all(root_ / "42.old");
}

TEST_F(Reader, MalformedRequestsGetEinvalAndServingGoesOn) {
  struct Long {
    Request r;
    uint64_t more;
  };
  const Request unknownOp{99, 5, 42}, opZero{0, 6, 42}, pidZero{kNamespace, 7, 0},
      aboveMax{kNamespace, 8, 101}, pidOnScan{kNamespaces, 9, 42};
  const Long tooLong{{kNamespace, 10, 42}, 0};
  const uint32_t tooShort = kNamespace;
  struct {
    const char* name;
    const void* data;
    size_t size;
    uint32_t seq;  // echoed, as far as the request holds one
  } cases[] = {
      {"unknown op", &unknownOp, sizeof unknownOp, 5},
      {"op 0", &opZero, sizeof opZero, 6},
      {"pid 0", &pidZero, sizeof pidZero, 7},
      {"pid above pid_max", &aboveMax, sizeof aboveMax, 8},
      {"pid on a scan", &pidOnScan, sizeof pidOnScan, 9},
      {"long", &tooLong, sizeof tooLong, 10},
      {"short", &tooShort, sizeof tooShort, 0},
  };
  for (const auto& c : cases) {
    PacketHeader h = Raw(c.data, c.size);
    EXPECT_EQ(h.error, EINVAL) << c.name;
    EXPECT_EQ(h.last, 1u) << c.name;
    EXPECT_EQ(h.items, 0u) << c.name;
    EXPECT_EQ(h.seq, c.seq) << c.name;
  }
  const Request good{kNamespace, 77, 42};
  EXPECT_EQ(Raw(&good, sizeof good).seq, 77u);
  EXPECT_NE(Value(client_->NetNamespace(100)), 1u);  // pid_max itself is a pid
  EXPECT_NE(Value(client_->NetNamespace(42)), 0u);
}

TEST_F(Reader, ManyLinksSpanSeveralPackets) {
  for (int i = 100; i < 5100; ++i) {
    fs::create_symlink("socket:[" + std::to_string(i) + "]",
                       root_ / "42" / "fd" / std::to_string(i));
  }
  std::vector<std::string> links;
  EXPECT_EQ(SocketLinks(*client_, 42, links), 0);
  EXPECT_EQ(links.size(), 5002u);
}

// What the exit hook throws in place of ending the test.
struct Ended {
  int status;
};

// Log lines and Fatal's exit, caught for one test.
class CaughtLog {
 public:
  CaughtLog() {
    logging::SetSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
    logging::SetExitForTest([](int status) { throw Ended{status}; });
  }
  ~CaughtLog() {
    logging::SetSinkForTest(nullptr);
    logging::SetExitForTest(nullptr);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view level) {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(level) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(Reader, AGoneReaderEndsTheHelperWithItsOwnStatus) {
  StopServer();
  EXPECT_EQ(served_, 0);  // end of file ends the reader
  serverEnd_ = core::os::UniqueFd();
  CaughtLog log;
  std::vector<std::string> links;
  try {
    (void)SocketLinks(*client_, 42, links);
    ADD_FAILURE() << "the call returned";
  } catch (const Ended& e) {
    EXPECT_EQ(e.status, kReaderGoneStatus);
  }
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[FATAL]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("process reader is gone"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("send: broken pipe"), std::string::npos) << lines[0];
}

// One packet of a reply: a header and, with `inode`, one namespace item;
// with `fd`, a file item that carries it. False when it could not be sent.
bool SendPacket(int sock, uint32_t op, uint32_t seq, bool last, uint64_t inode, int fd = -1) {
  std::vector<char> buf(sizeof(PacketHeader));
  uint32_t items = 0;
  auto add = [&](const Item& item) {
    size_t at = buf.size();
    buf.resize(at + sizeof item);
    std::memcpy(buf.data() + at, &item, sizeof item);
    ++items;
  };
  if (inode != 0) add(Item{kItemInode, 0, inode, 0, 0, 0});
  if (fd >= 0) add(Item{kItemFile, 0, 0, 0, 0, 1});
  PacketHeader h{op, last ? 1u : 0u, items, 0, seq, 0};
  std::memcpy(buf.data(), &h, sizeof h);
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return ::sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(buf.size());
}

// Whether every read end of the pipe whose write end is `w` is closed.
bool ReadersClosed(int w) {
  pollfd p{w, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// A reader played by the test on the other end of the pair: a thread takes
// each request and answers it with `answer`, once `held` is false; the
// client waits a short deadline.
class FakeReader : public testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kDeadline{150};

  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    fake_ = core::os::UniqueFd(sv[1]);
    client_.emplace(core::os::UniqueFd(sv[0]), false, kDeadline);
    answer_ = [this](const Request& r) {
      SendPacket(fake_.get(), r.op, r.seq, true, 1000 + r.pid);
    };
    thread_ = std::thread([this] {
      for (;;) {
        Request r;
        if (::recv(fake_.get(), &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return;
        std::unique_lock<std::mutex> lock(mu_);
        requests_.push_back(r);
        cv_.wait(lock, [this] { return !held_; });
        answer_(r);
        ++answered_;
        cv_.notify_all();
      }
    });
  }
  void TearDown() override {
    Release();
    ::shutdown(fake_.get(), SHUT_RDWR);
    thread_.join();
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  // Lets the held answers go, and waits until all are sent.
  void Release() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return answered_ == requests_.size(); });
  }
  size_t Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
  }

  core::os::UniqueFd fake_;
  std::optional<Client> client_;
  std::function<void(const Request&)> answer_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Request> requests_;
  size_t answered_ = 0;
};

TEST_F(FakeReader, ALateReplyAnswersNothingThenOneLineWhenItHasCome) {
  CaughtLog log;
  EXPECT_EQ(Value(client_->NetNamespace(1)), 1001u);
  // Held: the reply misses the deadline.
  Hold();
  EXPECT_EQ(Value(client_->NetNamespace(2)), 0u);
  EXPECT_TRUE(client_->Silent());
  EXPECT_EQ(log.Count("[WARN]"), 1u);
  // Silent: answered at once, nothing asked, no line.
  std::vector<std::string> links;
  EXPECT_EQ(SocketLinks(*client_, 3, links), ps::kReaderSilent);
  EXPECT_EQ(Code(client_->Open(3, ps::ProcFile::kTcp)), ps::kReaderSilent);
  EXPECT_EQ(Value(client_->NetNamespace(3)), 0u);
  EXPECT_EQ(Requests(), 2u);
  EXPECT_EQ(log.Lines().size(), 1u);
  // The first packet of two does not end it.
  answer_ = [this](const Request& r) { SendPacket(fake_.get(), r.op, r.seq, false, 0); };
  Release();
  answer_ = [this](const Request& r) { SendPacket(fake_.get(), r.op, r.seq, true, 1000 + r.pid); };
  client_->Drain();
  EXPECT_TRUE(client_->Silent());
  EXPECT_EQ(Value(client_->NetNamespace(4)), 0u);
  EXPECT_EQ(Requests(), 2u);
  // Its last packet does: one INFO line, and exact answers again.
  ASSERT_TRUE(SendPacket(fake_.get(), kNamespace, requests_[1].seq, true, 1002));
  EXPECT_EQ(Value(client_->NetNamespace(5)), 1005u);
  EXPECT_FALSE(client_->Silent());
  EXPECT_EQ(log.Count("[INFO]"), 1u);
  EXPECT_EQ(log.Lines().size(), 2u);
  // A second silence is said again, once.
  Hold();
  EXPECT_EQ(Value(client_->NetNamespace(6)), 0u);
  EXPECT_EQ(Value(client_->NetNamespace(7)), 0u);
  EXPECT_EQ(log.Count("[WARN]"), 2u);
}

TEST_F(FakeReader, AnotherRequestsPacketIsDroppedWithItsDescriptor) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  core::os::UniqueFd r(pipeFds[0]), w(pipeFds[1]);
  // Before the answer, a packet of the request before, with a descriptor.
  answer_ = [&](const Request& q) {
    SendPacket(fake_.get(), kOpenTcp, q.seq - 1, true, 0, r.get());
    SendPacket(fake_.get(), q.op, q.seq, true, 1000 + q.pid);
  };
  CaughtLog log;
  EXPECT_EQ(Value(client_->NetNamespace(8)), 1008u);
  r = core::os::UniqueFd();
  EXPECT_TRUE(ReadersClosed(w.get()));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(FakeReader, TheStartUpWordHasTheDeadlineToo) {
  // A client that waits for the word, which comes late.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  core::os::UniqueFd reader(sv[1]);
  Client c{core::os::UniqueFd(sv[0]), true, kDeadline};
  CaughtLog log;
  EXPECT_EQ(c.ReaderStatus(), -1);
  EXPECT_EQ(Value(c.NetNamespace(1)), 0u);
  EXPECT_EQ(log.Count("[WARN]"), 1u);
  PacketHeader hello{0, 1, 0, 4, 0, 0};
  ASSERT_EQ(::send(reader.get(), &hello, sizeof hello, 0), static_cast<ssize_t>(sizeof hello));
  EXPECT_EQ(c.ReaderStatus(), 4);
  EXPECT_FALSE(c.Silent());
  EXPECT_EQ(log.Count("[INFO]"), 1u);
}

TEST_F(FakeReader, AGoneOrBrokenReaderEndsTheHelper) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* reason;
  } cases[] = {
      {"closed while idle", [this] { ::shutdown(fake_.get(), SHUT_RDWR); }, "send: broken pipe"},
      {"closed while silent",
       [this] {
         Hold();
         EXPECT_EQ(Value(client_->NetNamespace(1)), 0u);
         ::shutdown(fake_.get(), SHUT_RDWR);
         Release();
       },
       "receive: end of file"},
      {"nonsense",
       [this] {
         answer_ = [this](const Request& r) { SendPacket(fake_.get(), r.op + 1, r.seq, true, 1); };
       },
       "reply"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    CaughtLog log;
    c.fault();
    try {
      (void)Value(client_->NetNamespace(2));
      ADD_FAILURE() << c.name << ": the call returned";
    } catch (const Ended& e) {
      EXPECT_EQ(e.status, kReaderGoneStatus) << c.name;
    }
    EXPECT_EQ(log.Count("[FATAL]"), 1u) << c.name;
    std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << c.name << ": " << lines.back();
  }
}

}  // namespace
}  // namespace sys::reader
