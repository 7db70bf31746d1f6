#include "core/os/child.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace core::os {
namespace {

// Runs `argv` with its standard output on a pipe; returns what it printed.
std::string Output(ChildSpec spec) {
  auto pipe = MakePipe();
  EXPECT_TRUE(pipe.ok());
  auto& [r, w] = *pipe;
  spec.stdout_fd = w.get();
  auto pid = StartChild(spec);
  EXPECT_TRUE(pid.ok()) << pid.error().message();
  if (!pid.ok()) return "";
  w = UniqueFd();
  std::string out;
  EXPECT_TRUE(ReadAll(r.get(), "pipe", &out).ok());
  auto status = WaitChild(*pid);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return out;
}

TEST(StartChild, DescriptorsSignalsGroupAndCapabilities) {
  auto in = MakePipe();
  ASSERT_TRUE(in.ok());
  ASSERT_TRUE(WriteAll(in->second.get(), "through the pipe").ok());
  in->second = UniqueFd();
  ChildSpec cat;
  cat.argv = {"cat"};
  cat.stdin_fd = in->first.get();
  EXPECT_EQ(Output(cat), "through the pipe");

  // An ignored signal and a blocked one of the parent do not pass to the
  // child; it leads a process group of its own when asked.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &old_mask), 0);
  ChildSpec status;
  status.argv = {"sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; ps -o pid=,pgid= -p $$"};
  status.own_process_group = true;
  std::string out = Output(status);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  size_t ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  unsigned long long ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << out;
  std::string ids = out.substr(out.rfind("\n", out.size() - 2) + 1);
  int pid = 0, pgid = 0;
  ASSERT_EQ(std::sscanf(ids.c_str(), "%d %d", &pid, &pgid), 2) << ids;
  EXPECT_EQ(pid, pgid);
  // Dropped capabilities show only for a program run as another user than
  // root (root regains them at exec): tests/test_aws_credentials.py holds that.
}

TEST(StartChild, FailuresAreReportedNotExited) {
  struct {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"no-such-program-on-the-path-4711"}, "\"no-such-program-on-the-path-4711\" not found"},
      {{"/nonexistent/prog"}, "cannot run \"/nonexistent/prog\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ChildSpec spec;
    spec.argv = c.argv;
    auto pid = StartChild(spec);
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().message(), c.want);
  }
}

// The agent's start of the helper: another user, no supplementary groups,
// exactly the given capabilities, ambient ones included, after exec.
TEST(StartChild, AsUserKeepsOnlyTheGivenCapabilities) {
  ChildSpec spec;
  spec.argv = {"grep", "-E", "^(Uid|Gid|Groups|Cap(Inh|Prm|Eff|Amb)):", "/proc/self/status"};
  spec.as_user = ChildSpec::User{65534, 65534, {CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH}};
  if (::geteuid() != 0) {
    auto pid = StartChild(spec);
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().message(), "cannot switch user for \"grep\": Operation not permitted");
    return;
  }
  std::string out = Output(spec);
  // No supplementary group: an empty list, which some kernels end with a space.
  EXPECT_TRUE(out.find("Groups:\t\n") != std::string::npos ||
              out.find("Groups:\t \n") != std::string::npos)
      << out;
  for (const char* w : {"Uid:\t65534\t65534\t65534\t65534\n", "Gid:\t65534\t65534\t65534\t65534\n",
                        "CapInh:\t0000000000080004\n", "CapPrm:\t0000000000080004\n",
                        "CapEff:\t0000000000080004\n", "CapAmb:\t0000000000080004\n"}) {
    EXPECT_NE(out.find(w), std::string::npos) << w << " in\n" << out;
  }
}

}  // namespace
}  // namespace core::os
