#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "log/log.h"
#include "sys/reader/client.h"
#include "sys/reader/server.h"

namespace sys::reader {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const ps::OpenedFile& f) {
  std::string out;
  if (f.fd.valid()) (void)core::os::ReadAll(f.fd.get(), "test", &out);
  return out;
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

  EXPECT_NE(c.NetNamespace(42), 0u);
  EXPECT_EQ(c.NetNamespace(42), local.NetNamespace(42));
  EXPECT_EQ(c.NetNamespace(43), 0u);

  std::vector<ps::PidNamespace> all = c.Namespaces();
  ASSERT_EQ(all.size(), 2u);  // 42 before 7, the link 9 left out
  EXPECT_EQ(all[0].pid, 42u);
  EXPECT_EQ(all[0].inode, local.NetNamespace(42));
  EXPECT_EQ(all[1].pid, 7u);

  std::vector<std::string> links;
  EXPECT_EQ(c.SocketLinks(42, links), 0);
  EXPECT_EQ(links, (std::vector<std::string>{"socket:[22]", "socket:[1111]"}));
  EXPECT_EQ(c.SocketLinks(7, links), ENOENT);
  EXPECT_TRUE(links.empty());

  std::optional<std::string> host;
  EXPECT_EQ(c.Hostname(42, host), 0);
  EXPECT_EQ(host, "abc");
  EXPECT_EQ(c.Hostname(7, host), ENOENT);
  EXPECT_FALSE(host);

  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kCgroup)), "0::/x\n");
  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kTcp6)), "tcp6 header\n");
  EXPECT_EQ(c.Open(7, ps::ProcFile::kTcp).error, ENOENT);
  EXPECT_EQ(Slurp(c.OpenOwn(ps::ProcFile::kTcp)), "own tcp\n");
  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kSockstat)), "TCP: inuse 2\n");
  EXPECT_EQ(Slurp(c.Open(42, ps::ProcFile::kSockstat6)), "TCP6: inuse 0\n");
  EXPECT_EQ(c.OpenOwn(ps::ProcFile::kSockstat).error, EINVAL);

  ps::PidReads b = c.Batch(42);
  EXPECT_EQ(b.netNamespace, local.NetNamespace(42));
  EXPECT_EQ(b.hostname, "abc");
  EXPECT_EQ(b.socketLinks.size(), 2u);
  EXPECT_EQ(Slurp(b.files[0]), "0::/x\n");
  EXPECT_EQ(Slurp(b.files[1]), "tcp header\n");
  EXPECT_EQ(Slurp(b.files[2]), "tcp6 header\n");
  EXPECT_EQ(Slurp(b.files[3]), "TCP: inuse 2\n");
  EXPECT_EQ(Slurp(b.files[4]), "TCP6: inuse 0\n");
}

TEST_F(Reader, NeverFollowsALinkItDidNotBuild) {
  fs::remove(root_ / "42" / "cgroup");
  fs::create_symlink("/etc/passwd", root_ / "42" / "cgroup");
  EXPECT_EQ(client_->Open(42, ps::ProcFile::kCgroup).error, ELOOP);
}

TEST_F(Reader, PrefetchAnswersFromTheBatchEachDescriptorOnce) {
  client_->Prefetch(42);
  fs::remove_all(root_ / "42");  // only the batch knows it now
  std::optional<std::string> host;
  EXPECT_EQ(client_->Hostname(42, host), 0);
  EXPECT_EQ(host, "abc");
  EXPECT_EQ(Slurp(client_->Open(42, ps::ProcFile::kTcp)), "tcp header\n");
  EXPECT_EQ(client_->Open(42, ps::ProcFile::kTcp).error, ENOENT);  // asked afresh
  client_->Forget();
  EXPECT_EQ(client_->NetNamespace(42), 0u);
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
  EXPECT_EQ(client_->Hostname(42, host), 0);
  EXPECT_EQ(host, "abc");  // from the one reply
  EXPECT_EQ(client_->Hostname(7, host), ENOENT);
  EXPECT_FALSE(host);
  client_->ForgetHostnames();
  EXPECT_EQ(client_->Hostname(42, host), 0);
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
  EXPECT_EQ(client_->SocketLinks(42, links), 0);
  EXPECT_EQ(links.size(), 2u);  // from the batch
  std::optional<std::string> host;
  EXPECT_EQ(client_->Hostname(42, host), 0);
  EXPECT_EQ(host, "later");  // asked afresh
  EXPECT_EQ(client_->Batch(42).hostname, "later");
}

TEST_F(Reader, MalformedRequestsGetEinvalAndServingGoesOn) {
  struct Long {
    Request r;
    uint64_t more;
  };
  const Request unknownOp{99, 0, 42}, opZero{0, 0, 42}, pidZero{kNamespace, 0, 0},
      aboveMax{kNamespace, 0, 101}, nonZero{kNamespace, 1, 42}, pidOnScan{kNamespaces, 0, 42};
  const Long tooLong{{kNamespace, 0, 42}, 0};
  const uint32_t tooShort = kNamespace;
  struct {
    const char* name;
    const void* data;
    size_t size;
  } cases[] = {
      {"unknown op", &unknownOp, sizeof unknownOp},
      {"op 0", &opZero, sizeof opZero},
      {"pid 0", &pidZero, sizeof pidZero},
      {"pid above pid_max", &aboveMax, sizeof aboveMax},
      {"reserved field", &nonZero, sizeof nonZero},
      {"pid on a scan", &pidOnScan, sizeof pidOnScan},
      {"long", &tooLong, sizeof tooLong},
      {"short", &tooShort, sizeof tooShort},
  };
  for (const auto& c : cases) {
    PacketHeader h = Raw(c.data, c.size);
    EXPECT_EQ(h.error, EINVAL) << c.name;
    EXPECT_EQ(h.last, 1u) << c.name;
    EXPECT_EQ(h.items, 0u) << c.name;
  }
  EXPECT_NE(client_->NetNamespace(100), 1u);  // pid_max itself is a pid
  EXPECT_NE(client_->NetNamespace(42), 0u);
}

TEST_F(Reader, ManyLinksSpanSeveralPackets) {
  for (int i = 100; i < 5100; ++i) {
    fs::create_symlink("socket:[" + std::to_string(i) + "]",
                       root_ / "42" / "fd" / std::to_string(i));
  }
  std::vector<std::string> links;
  EXPECT_EQ(client_->SocketLinks(42, links), 0);
  EXPECT_EQ(links.size(), 5002u);
}

TEST_F(Reader, AGoneReaderFailsEveryReadAtOnce) {
  StopServer();
  serverEnd_ = core::os::UniqueFd();
  EXPECT_EQ(served_, 0);  // end of file ends the reader
  std::vector<std::string> links;
  EXPECT_EQ(client_->SocketLinks(42, links), ENOTCONN);
  EXPECT_EQ(client_->NetNamespace(42), 0u);
  EXPECT_EQ(client_->Open(42, ps::ProcFile::kTcp).error, ENOTCONN);
  EXPECT_TRUE(client_->Namespaces().empty());
}

}  // namespace
}  // namespace sys::reader
