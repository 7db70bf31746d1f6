// The scan for processes with the same namespace bindings, on real
// processes in network namespaces of their own whose container names
// collide, against the full computation (every process's namespace
// bindings, as getProcessBindingsNS gives them). Needs root; skipped
// otherwise.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/os/dir.h"
#include "core/os/proc_root.h"
#include "core/text/ascii.h"
#include "log/log.h"
#include "sys/privileged/ids.h"
#include "sys/ps/bindings.h"
#include "sys/ps/namespace_bindings.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/netns_testing.h"
#include "sys/ps/package.h"
#include "sys/ps/process_bindings.h"

namespace sys::ps {
namespace {

using testing::HasSubstr;

std::string RandomName() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 12; ++i) out += "0123456789abcdef"[rd() % 16];
  return out;
}

// A subject: /bin/sleep, started with only `HOSTNAME=<hostname>` (none
// when empty) in its environment, holding a listener on `ip`:`port` made
// before the exec. Its network namespace is a fresh one, the one of process
// `joinNs` (> 0) or the test's own (joinNs == -1). With `fork`, a second
// process holds the same socket.
struct Spec {
  std::string hostname;
  std::string ip = "0.0.0.0";
  uint16_t port = 8080;
  pid_t joinNs = 0;
  bool fork = false;
};

struct Subject {
  pid_t pid = -1;
  pid_t child = -1;  // with fork
};

void Exec(const Spec& spec) {
  std::string env = "HOSTNAME=" + spec.hostname;
  char* envp[] = {env.data(), nullptr};
  char* noEnv[] = {nullptr};
  char sleep[] = "sleep", secs[] = "600";
  char* argv[] = {sleep, secs, nullptr};
  ::execve("/bin/sleep", argv, spec.hostname.empty() ? noEnv : envp);
  ::_exit(127);
}

// Starts a subject; a pid of -1 when that failed. The pipe's write end is
// closed by the exec, so its end of file says the subject is ready.
Subject Start(const Spec& spec) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (spec.joinNs == 0) {
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(126);
    } else if (spec.joinNs > 0) {
      std::string path = "/proc/" + std::to_string(spec.joinNs) + "/ns/net";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    }
    int s = testing_netns::Bound(AF_INET, spec.ip, spec.port);
    if (s < 0) ::_exit(125);
    ::fcntl(s, F_SETFD, 0);  // kept across the exec
    if (spec.fork) {
      pid_t child = ::fork();
      if (child == 0) Exec(spec);
      (void)!::write(ready[1], &child, sizeof child);
    }
    Exec(spec);
  }
  ::close(ready[1]);
  Subject out;
  out.pid = pid;
  pid_t child;
  if (spec.fork && ::read(ready[0], &child, sizeof child) == sizeof child) out.child = child;
  char c;
  while (::read(ready[0], &c, 1) > 0) {
  }
  ::close(ready[0]);
  int status;
  if (::waitpid(pid, &status, WNOHANG) != 0) out.pid = -1;  // it did not get to the exec
  return out;
}

// The full computation: every pid whose namespace bindings, computed in
// full, match.
std::vector<ns_pid> Reference(const Bindings* b, bool contains, bool sortBinds) {
  std::vector<std::string> names;
  auto dir = core::os::Directory::Open(core::os::ProcRoot());
  (void)dir->ForEach([&](const core::os::DirEntry& e) {
    if (dir->IsDirectory(e)) names.emplace_back(e.name);
  });
  std::sort(names.begin(), names.end());
  std::vector<ns_pid> out;
  for (const std::string& name : names) {
    std::optional<ns_pid> pid = core::text::ParseDecimal(name);
    if (!pid || *pid <= 1) continue;
    BindingsPtr other = getProcessBindingsNS(*pid, true, sortBinds);
    if (contains ? Contains(other.get(), b) : Equal(other.get(), b)) out.push_back(*pid);
  }
  return out;
}

// pids in /proc listing order.
std::vector<ns_pid> Listed(std::vector<pid_t> pids) {
  std::sort(pids.begin(), pids.end(),
            [](pid_t a, pid_t b) { return std::to_string(a) < std::to_string(b); });
  return std::vector<ns_pid>(pids.begin(), pids.end());
}

class ContainerScan : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    savedHost_ = context().hostNamespaceInode;
    savedOwn_ = context().helperNamespaceInode;
    // The test's own namespace stands for the host's.
    internal::mutableContext().hostNamespaceInode =
        internal::mutableContext().helperNamespaceInode = getOwnNetNamespaceInode();
    logging::SetLevel(logging::INFO);
    logging::SetSinkForTest([this](std::string_view l) {
      std::string s(l);
      size_t at = s.find("] ", s.find('[') + 1);
      std::string rest = s.substr(at + 2);
      if (rest.rfind("pid[", 0) == 0) rest = rest.substr(rest.find("] ") + 2);
      if (!rest.empty() && rest.back() == '\n') rest.pop_back();
      lines_.push_back(s.substr(s.find('[') + 1, at - s.find('[') - 1) + " " + rest);
    });
  }
  void TearDown() override {
    logging::SetSinkForTest(nullptr);
    logging::SetLevel(logging::INFO);
    for (const Subject& s : subjects_) {
      for (pid_t p : {s.pid, s.child}) {
        if (p > 0) ::kill(p, SIGKILL);
      }
      if (s.pid > 0) ::waitpid(s.pid, nullptr, 0);
    }
    if (::geteuid() == 0) {
      internal::mutableContext().hostNamespaceInode = savedHost_;
      internal::mutableContext().helperNamespaceInode = savedOwn_;
    }
  }
  Subject Add(const Spec& spec) {
    Subject s = Start(spec);
    subjects_.push_back(s);
    EXPECT_GT(s.pid, 0) << "subject " << spec.hostname << " did not start";
    return s;
  }

  std::vector<Subject> subjects_;
  std::vector<std::string> lines_;
  ns_inode savedHost_ = 0, savedOwn_ = 0;
};

TEST_F(ContainerScan, CollidingNamesGiveTheAnswersOfTheFullComputation) {
  const std::string x = RandomName(), y = RandomName(), z = RandomName();
  // Two containers with the same HOSTNAME and the same address, and a third
  // with that name on another address.
  Subject a = Add({.hostname = x});
  Subject b = Add({.hostname = x});
  Subject c = Add({.hostname = x, .port = 8081});
  // A host process with that HOSTNAME.
  Subject h = Add({.hostname = x, .ip = "127.0.0.1", .port = 0, .joinNs = -1});
  // One container whose two processes hold one socket.
  Subject d = Add({.hostname = y, .fork = true});
  // One container of two processes with sockets of their own.
  Subject e = Add({.hostname = z});
  Subject e2 = Add({.hostname = z, .port = 8082, .joinNs = e.pid});
  // No HOSTNAME: named, if at all, by the test's own control groups.
  Subject n = Add({});
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(d.child, 0);

  for (bool sortBinds : {false, true}) {
    SCOPED_TRACE(sortBinds);
    for (pid_t pid : {a.pid, b.pid, c.pid, h.pid, d.pid, d.child, e.pid, e2.pid, n.pid}) {
      SCOPED_TRACE(pid);
      BindingsPtr rec = getProcessBindingsNS(static_cast<ns_pid>(pid), true, sortBinds);
      if (pid == h.pid) {
        EXPECT_EQ(rec, nullptr);  // the host's namespace
        continue;
      }
      if (!rec) continue;  // n without a name
      for (bool contains : {false, true}) {
        EXPECT_EQ(getBindingsPIDs(rec.get(), contains, sortBinds),
                  Reference(rec.get(), contains, sortBinds));
      }
    }
    // Records nobody has: another name, and the host's view.
    for (BindingsPtr rec : {NewBindings({"0.0.0.0:8080"}, "HN=" + RandomName(), sortBinds),
                            NewBindings({"0.0.0.0:8080"}, "", sortBinds)}) {
      EXPECT_TRUE(getBindingsPIDs(rec.get(), false, sortBinds).empty());
      EXPECT_EQ(getBindingsPIDs(rec.get(), true, sortBinds), Reference(rec.get(), true, sortBinds));
    }
  }

  auto pids = [](const Subject& s) {
    return getBindingsPIDs(getProcessBindingsNS(static_cast<ns_pid>(s.pid), true, false).get(),
                           false, false);
  };
  EXPECT_EQ(pids(a), Listed({a.pid, b.pid}));
  EXPECT_EQ(pids(c), Listed({c.pid}));
  EXPECT_EQ(pids(d), Listed({d.pid, d.child}));
  EXPECT_EQ(pids(e), Listed({e.pid}));

  // What a request answers and logs.
  lines_.clear();
  EXPECT_EQ(GetProcessBindings(static_cast<ns_pid>(a.pid), 1, "a", false), nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  const std::vector<ns_pid> ab = Listed({a.pid, b.pid});
  EXPECT_THAT(lines_[0], HasSubstr("WARN GPB found "));
  EXPECT_THAT(lines_[0], HasSubstr(" expected a single pid (" + std::to_string(a.pid) +
                                   ") to match \"HN=" + x + "@(0.0.0.0:8080)\", but got 2: [" +
                                   std::to_string(ab[0]) + " " + std::to_string(ab[1]) + "]"));
  for (const Subject* s : {&c, &e}) {
    lines_.clear();
    BindingsPtr got = GetProcessBindings(static_cast<ns_pid>(s->pid), 1, "s", false);
    EXPECT_EQ(String(got.get()),
              "HN=" + (s == &c ? x : z) + "@(0.0.0.0:" + (s == &c ? "8081" : "8080") + ")");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_THAT(lines_[0], HasSubstr("INFO GPB found "));
    EXPECT_TRUE(lines_[0].ends_with(" OK")) << lines_[0];
  }
  lines_.clear();
  EXPECT_EQ(GetProcessBindings(static_cast<ns_pid>(d.pid), 1, "d", false), nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("but got 2: "));

  // Name first: the scan for z's record reads no table or descriptor of the
  // processes named x.
  logging::SetLevel(logging::DEBUG);
  lines_.clear();
  BindingsPtr ez = getProcessBindingsNS(static_cast<ns_pid>(e.pid), true, false);
  (void)getBindingsPIDs(ez.get(), false, false);
  for (const std::string& l : lines_) {
    for (pid_t other : {a.pid, b.pid, c.pid, d.pid}) {
      EXPECT_THAT(l, testing::Not(HasSubstr("GLS pid " + std::to_string(other) + " "))) << l;
    }
  }
  EXPECT_THAT(lines_, testing::Contains(HasSubstr("GLS pid " + std::to_string(e2.pid) + " ")));
}

}  // namespace
}  // namespace sys::ps
