#include "tools/spawn.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/os/child.h"
#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/retry.h"

namespace tools {

core::Result<PreparedCopy> PreparedCopy::Make(const std::string& helper, const std::string& user) {
  struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) return core::Error("no such user: " + user);
  PreparedCopy c;
  // The entry from getpwnam is in static storage that a later lookup may overwrite, so the ids are
  // copied out.
  c.uid_ = pw->pw_uid;
  c.gid_ = pw->pw_gid;
  std::string tmpl = "/tmp/du-zave-agent-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return core::os::PathError("mkdtemp", tmpl, errno);
  // Set before the copy is tried, so that Remove() can clean up after each later failure.
  c.dir_ = tmpl;
  c.path_ = c.dir_ + "/du-zave";
  std::error_code ec;
  std::filesystem::copy_file(helper, c.path_, ec);
  if (ec) {
    c.Remove();
    return core::Error("copy " + helper + ": " + ec.message());
  }
  // mkdtemp creates the directory with mode 0700; the user could not reach the copy inside without
  // 0755.
  if (::chmod(c.dir_.c_str(), 0755) != 0 || ::chown(c.path_.c_str(), c.uid_, c.gid_) != 0 ||
      ::chmod(c.path_.c_str(), 0500) != 0) {
    // Saved first, because the cleanup may change errno.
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

namespace {

core::Result<Child> SpawnWith(core::os::ChildSpec spec) {
  auto in = core::os::MakePipe();
  if (!in.ok()) return in.error();
  auto out = core::os::MakePipe();
  if (!out.ok()) return out.error();
  auto& [in_r, in_w] = *in;
  auto& [out_r, out_w] = *out;
  // The helper runs with the default signal actions, as under the agent
  // (this tool ignores SIGPIPE for itself); the runner resets them.
  spec.stdin_fd = in_r.get();
  spec.stdout_fd = out_w.get();
  auto pid = core::os::StartChild(spec);
  if (!pid.ok()) return pid.error();
  return Child{*pid, in_w.release(), out_r.release()};
}

}  // namespace

core::Result<Child> Spawn(const std::vector<std::string>& argv) {
  core::os::ChildSpec spec;
  spec.argv = argv;
  return SpawnWith(std::move(spec));
}

core::Result<Child> SpawnAsOwner(const PreparedCopy& copy, const std::vector<std::string>& args) {
  core::os::ChildSpec spec;
  spec.argv = {copy.path()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.as_user =
      core::os::ChildSpec::User{copy.uid(), copy.gid(), {CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH}};
  return SpawnWith(std::move(spec));
}

int Wait(pid_t pid) {
  auto status = core::os::WaitChild(pid);
  if (!status) return -1;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  // A helper ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return -1;
}

core::Result<size_t> DeadlineSource::Read(char* dst, size_t n) {
  struct pollfd p {
    fd_, POLLIN, 0
  };
  int rc = core::os::RetryOnEintr([&] { return ::poll(&p, 1, seconds_ * 1000); });
  if (rc == 0) {
    timed_out_ = true;
    return core::Error("no reply from the helper within " + std::to_string(seconds_) + " s");
  }
  // Ready, at its end, or failed: the read tells which.
  ssize_t got = core::os::RetryOnEintr([&] { return ::read(fd_, dst, n); });
  if (got < 0) return core::Error("read: " + core::os::ErrnoText(errno));
  return static_cast<size_t>(got);
}

}  // namespace tools
