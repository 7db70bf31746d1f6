#include "config/ssm/process_credentials.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ssm/iso_time.h"
#include "config/ssm/json_member.h"
#include "config/ssm/shell_words.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

extern char** environ;

namespace config::ssm {
namespace {

constexpr size_t kMaxStderr = 1024;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  return true;
}

// The program to execute: a name with "/" as it stands, otherwise the first
// executable regular file of that name on PATH.
std::optional<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view dir : core::text::Split(dirs, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Printable text of the child's standard error, on one line.
std::string CleanStderr(const std::string& raw, bool cut) {
  std::string out;
  bool space = false;
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (cut) out += "...";
  return out;
}

std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return core::text::Format("%d s", d.count() / 1000);
  return core::text::Format("%d ms", d.count());
}

// Tells the parent which step failed, with errno, and ends the child.
[[noreturn]] void ChildFailed(int report, int what) {
  int msg[2] = {what, errno};
  ssize_t ignored = ::write(report, msg, sizeof msg);
  (void)ignored;
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const char* program, char* const* argv, int devnull, int out, int err,
                            int report) {
  auto fail = [report](int what) { ChildFailed(report, what); };
  ::setpgid(0, 0);
  // Dispositions set to "ignore" and the signal mask would pass through exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // No capability may pass to the command: clear the ambient set, then the
  // inheritable, permitted and effective ones.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) fail(1);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) fail(1);

  int targets[3] = {devnull, out, err};
  for (int fd = 0; fd < 3; ++fd) {
    if (targets[fd] == fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(2);
    } else if (::dup2(targets[fd], fd) < 0) {
      fail(2);
    }
  }
  // Every other descriptor of the helper stays behind.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, environ);
  ChildFailed(report, 3);
}

}  // namespace

core::Result<ProcessCredentials> ParseProcessOutput(std::string_view output) {
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Error("credential_process: its output is not a JSON object");
  }
  auto version = doc.find("Version");
  if (version == doc.end() || !version->is_number() || version->get<double>() != 1.0) {
    return core::Error("credential_process: its output is not of Version 1");
  }
  auto id = JsonString(doc, "AccessKeyId");
  auto secret = JsonString(doc, "SecretAccessKey");
  if (!id || id->empty() || !secret || secret->empty()) {
    return core::Error("credential_process: its output lacks AccessKeyId or SecretAccessKey");
  }
  ProcessCredentials out;
  out.credentials = {*id, *secret, JsonString(doc, "SessionToken").value_or("")};
  if (auto it = doc.find("Expiration"); it != doc.end() && !it->is_null()) {
    auto when = it->is_string() ? ParseIsoTime(it->get<std::string>()) : std::nullopt;
    if (!when) return core::Error("credential_process: its output has a bad Expiration");
    out.expires_at = when;
  }
  return out;
}

core::Result<ProcessCredentials> RunCredentialProcess(const std::string& command,
                                                      const ProcessLimits& limits) {
  auto words = SplitShellWords(command);
  if (!words.ok()) return core::Error("credential_process: " + words.error().message());
  if (words->empty()) return core::Error("credential_process: the command is empty");
  const std::string& name = words->front();
  auto program = FindProgram(name);
  if (!program) return core::Error(core::text::Format("credential_process: %q not found", name));

  std::vector<char*> argv;
  for (auto& w : *words) argv.push_back(w.data());
  argv.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd out_r, out_w, err_r, err_w, report_r, report_w;
  if (devnull.get() < 0 || !MakePipe(out_r, out_w) || !MakePipe(err_r, err_w) ||
      !MakePipe(report_r, report_w)) {
    return core::Error(core::text::Format("credential_process: cannot set up its pipes: %s",
                                          std::strerror(errno)));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    return core::Error(
        core::text::Format("credential_process: cannot start %q: %s", name, std::strerror(errno)));
  }
  if (pid == 0) {
    ExecChild(program->c_str(), argv.data(), devnull.get(), out_w.get(), err_w.get(),
              report_w.get());
  }
  // The child's group is its own from its first step; setting it here too
  // closes the race with a kill before that.
  ::setpgid(pid, pid);
  out_w.Close();
  err_w.Close();
  report_w.Close();
  devnull.Close();

  auto reap = [pid](bool kill_group) {
    if (kill_group) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  int failure[2] = {0, 0};
  ssize_t got;
  while ((got = ::read(report_r.get(), failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    reap(false);
    const char* what = failure[0] == 1   ? "cannot drop capabilities for"
                       : failure[0] == 2 ? "cannot set up descriptors for"
                                         : "cannot run";
    return core::Error(
        core::text::Format("credential_process: %s %q: %s", what, name, std::strerror(failure[1])));
  }

  auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  std::string output, errors;
  bool errors_cut = false;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reap(true);
      return core::Error(core::text::Format("credential_process: %q did not finish within %s", name,
                                            Duration(limits.deadline)));
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) {
      reap(true);
      return core::Error(core::text::Format("credential_process: poll: %s", std::strerror(errno)));
    }
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        p.fd = -1;
        continue;
      }
      auto count = static_cast<size_t>(r);
      if (&p == &fds[0]) {
        if (output.size() + count > limits.max_output) {
          reap(true);
          return core::Error(core::text::Format("credential_process: %q wrote more than %d bytes",
                                                name, limits.max_output));
        }
        output.append(buf, count);
      } else {
        size_t keep = std::min(count, kMaxStderr - std::min(kMaxStderr, errors.size()));
        errors.append(buf, keep);
        errors_cut = errors_cut || keep < count;
      }
    }
  }

  // Both pipes are closed; the child still has until the deadline to end.
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      return core::Error(
          core::text::Format("credential_process: waitpid: %s", std::strerror(errno)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      reap(true);
      return core::Error(core::text::Format("credential_process: %q did not finish within %s", name,
                                            Duration(limits.deadline)));
    }
    ::usleep(10000);
  }
  std::string said = errors.empty() ? "" : ": " + CleanStderr(errors, errors_cut);
  if (WIFSIGNALED(status)) {
    return core::Error(core::text::Format("credential_process: %q was ended by signal %d%s", name,
                                          WTERMSIG(status), said));
  }
  if (WEXITSTATUS(status) != 0) {
    return core::Error(core::text::Format("credential_process: %q exited with status %d%s", name,
                                          WEXITSTATUS(status), said));
  }
  auto parsed = ParseProcessOutput(output);
  if (!parsed.ok()) return core::Error(parsed.error().message() + said);
  return parsed;
}

}  // namespace config::ssm
