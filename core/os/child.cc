#include "core/os/child.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/os/path_error.h"
#include "core/os/retry.h"

extern char** environ;

namespace core::os {
namespace {

enum Step : int { kCapabilities = 1, kDescriptors = 2, kExec = 3, kUser = 4 };

// Tells the parent which step failed, with errno, and ends the child.
[[noreturn]] void ChildFailed(int report, int step) {
  int msg[2] = {step, errno};
  (void)WriteAll(report, std::string_view(reinterpret_cast<const char*>(msg), sizeof msg));
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const ChildSpec& spec, const char* program, char* const* argv,
                            const int (&targets)[3], int report) {
  if (spec.own_process_group) ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (spec.drop_capabilities) {
    // The ambient set first: clearing the others does not clear it.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
      ChildFailed(report, kCapabilities);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) ChildFailed(report, kCapabilities);
  } else if (spec.as_user) {
    // Raw calls: the C library's wrappers of the set*id calls signal every
    // thread of the process, which a forked child has no record of needing.
    const ChildSpec::User& u = *spec.as_user;
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, u.gid, u.gid, u.gid) != 0 ||
        ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_setresuid, u.uid, u.uid, u.uid) != 0) {
      ChildFailed(report, kUser);
    }
    // The permitted set survived the change of user (PR_SET_KEEPCAPS, which
    // exec resets); it becomes exactly the given set, inheritable too, which
    // the ambient set requires.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int cap : u.capabilities) {
      const auto bit = 1U << (cap % 32);
      auto& word = data[cap / 32];
      word.permitted |= bit;
      word.effective |= bit;
      word.inheritable |= bit;
    }
    if (::syscall(SYS_capset, &header, data) != 0) ChildFailed(report, kUser);
    for (int cap : u.capabilities) {
      if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) ChildFailed(report, kUser);
    }
  }

  for (int fd = 0; fd < 3; ++fd) {
    if (targets[fd] < 0) continue;
    if (targets[fd] == fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) ChildFailed(report, kDescriptors);
    } else if (::dup2(targets[fd], fd) < 0) {
      ChildFailed(report, kDescriptors);
    }
  }
  // Every other descriptor of the parent stays behind. Kernels before 5.11
  // have no CLOSE_RANGE_CLOEXEC: each descriptor is marked one by one there.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(program, argv, environ);
  ChildFailed(report, kExec);
}

// `fd` itself when it is -1, its own standard slot or above 2; otherwise a
// copy above 2 kept in `keep` (-2 when none can be made), so that no dup2 in
// the child overwrites a descriptor a later one still reads.
int Lifted(int fd, int slot, UniqueFd& keep) {
  if (fd < 0 || fd == slot || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return -2;
  keep = UniqueFd(moved);
  return moved;
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

core::Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Error("pipe: " + ErrnoText(errno));
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return core::Error("pipe: " + ErrnoText(errno));
    end = UniqueFd(moved);
  }
  return std::make_pair(std::move(ends[0]), std::move(ends[1]));
}

core::Result<pid_t> StartChild(const ChildSpec& spec) {
  const std::string& name = spec.argv.front();
  auto program = FindProgram(name);
  if (!program) return core::Error("\"" + name + "\" not found");
  auto quoted = [&name](const char* what, int err) {
    return core::Error(std::string(what) + " \"" + name + "\": " + SystemErrnoText(err));
  };

  std::vector<char*> argv;
  for (const auto& w : spec.argv) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  UniqueFd kept[3];
  const int targets[3] = {Lifted(spec.stdin_fd, 0, kept[0]), Lifted(spec.stdout_fd, 1, kept[1]),
                          Lifted(spec.stderr_fd, 2, kept[2])};
  for (int t : targets) {
    if (t == -2) return quoted("cannot set up descriptors for", errno);
  }
  auto report = MakePipe();
  if (!report.ok()) return quoted("cannot start", errno);
  auto& [report_r, report_w] = *report;

  pid_t pid = ::fork();
  if (pid < 0) return quoted("cannot start", errno);
  if (pid == 0) ExecChild(spec, program->c_str(), argv.data(), targets, report_w.get());
  // The child's group is its own from its first step; setting it here too
  // closes the race with a kill before that.
  if (spec.own_process_group) ::setpgid(pid, pid);
  report_w = UniqueFd();

  int failure[2] = {0, 0};
  const int report_fd = report_r.get();
  ssize_t got = RetryOnEintr([&] { return ::read(report_fd, failure, sizeof failure); });
  if (got != static_cast<ssize_t>(sizeof failure)) return pid;  // exec succeeded
  (void)WaitChild(pid);
  const char* what = failure[0] == kCapabilities  ? "cannot drop capabilities for"
                     : failure[0] == kUser        ? "cannot switch user for"
                     : failure[0] == kDescriptors ? "cannot set up descriptors for"
                                                  : "cannot run";
  return quoted(what, failure[1]);
}

std::optional<int> WaitChild(pid_t pid) {
  int status = 0;
  if (RetryOnEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return std::nullopt;
  return status;
}

}  // namespace core::os
