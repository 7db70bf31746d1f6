#include "tools/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/os/path_error.h"

namespace tools {

core::Result<PreparedCopy> PreparedCopy::Make(const std::string& helper, const std::string& user) {
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return core::Error("no such user: " + user);
  PreparedCopy c;
  c.uid_ = pw->pw_uid;
  c.gid_ = pw->pw_gid;
  std::string tmpl = "/tmp/du-zave-agent-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return core::os::PathError("mkdtemp", tmpl, errno);
  c.dir_ = tmpl;
  c.path_ = c.dir_ + "/du-zave";
  std::error_code ec;
  std::filesystem::copy_file(helper, c.path_, ec);
  if (ec) {
    c.Remove();
    return core::Error("copy " + helper + ": " + ec.message());
  }
  if (::chmod(c.dir_.c_str(), 0755) != 0 || ::chown(c.path_.c_str(), c.uid_, c.gid_) != 0 ||
      ::chmod(c.path_.c_str(), 0500) != 0) {
    int err = errno;
    c.Remove();
    return core::os::PathError("prepare", c.path_, err);
  }
  return c;
}

void PreparedCopy::Remove() const {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> AsUserCommand(const PreparedCopy& copy,
                                       const std::vector<std::string>& args) {
  const std::string caps = "+sys_ptrace,+dac_read_search";
  std::vector<std::string> cmd = {"setpriv",
                                  "--reuid=" + std::to_string(copy.uid()),
                                  "--regid=" + std::to_string(copy.gid()),
                                  "--clear-groups",
                                  "--inh-caps=" + caps,
                                  "--ambient-caps=" + caps,
                                  copy.path()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

core::Result<Child> Spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return core::Error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return core::Error(std::string("pipe: ") + std::strerror(errno));
  }
  // Lift the pipe ends above the standard descriptors: when this tool was
  // started with some of them closed, a pipe end could land on 0 or 1 and be
  // lost to the dup2 calls in the child.
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) {
    if (*fd <= 2) {
      int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return core::Error(std::string("fcntl: ") + std::strerror(errno));
      ::close(*fd);
      *fd = moved;
    }
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return core::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The helper runs with the default signal actions, as under the agent:
    // this tool ignores SIGPIPE for itself, and an ignored signal would
    // survive the exec.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(cargv[0], cargv.data());
    std::fprintf(stderr, "exec %s: %s\n", cargv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return Child{pid, in[1], out[0]};
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

core::Result<size_t> DeadlineSource::Read(char* dst, size_t n) {
  struct pollfd p {
    fd_, POLLIN, 0
  };
  int rc;
  do {
    rc = ::poll(&p, 1, seconds_ * 1000);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    timed_out_ = true;
    return core::Error("no reply from the helper within " + std::to_string(seconds_) + " s");
  }
  // Ready, at its end, or failed: the read tells which.
  ssize_t got;
  do {
    got = ::read(fd_, dst, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return core::Error(std::string("read: ") + std::strerror(errno));
  return static_cast<size_t>(got);
}

}  // namespace tools
