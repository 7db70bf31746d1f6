#include "config/ssm/process_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "config/ssm/iso_time.h"
#include "config/ssm/json_member.h"
#include "config/ssm/shell_words.h"
#include "config/ssm/wipe.h"
#include "core/os/child.h"
#include "core/os/file.h"
#include "core/os/path_error.h"
#include "core/os/retry.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::ssm {
namespace {

// Standard error is kept just for messages, so the excess is dropped; too much standard output is
// an error instead.
constexpr size_t kMaxStderr = 1024;

// Printable text of the child's standard error, on one line.
std::string CleanStderr(const std::string& raw, bool cut) {
  std::string out;
  // A run of control characters becomes one space, written when the next printable character
  // arrives, so none appears at the start or end: "a\r\n\tb\n" gives "a b".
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

// 60000 ms prints as "60 s" and 1500 ms as "1500 ms".
std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return core::text::Format("%d s", d.count() / 1000);
  return core::text::Format("%d ms", d.count());
}

}  // namespace

core::Result<ProcessCredentials> ParseProcessOutput(std::string_view output) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return core::Error("credential_process: its output is not a JSON object");
  }
  auto version = doc.find("Version");
  // The number 1 or 1.0 passes, the string "1" does not.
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
  // A null Expiration counts as absent, leaving expires_at empty. Any other value that is not a
  // valid time is refused, so a bad expiry is not mistaken for credentials without one.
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

  core::os::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) {
    return core::Error(core::text::Format("credential_process: cannot open /dev/null: %s",
                                          core::os::ErrnoText(errno)));
  }
  auto out = core::os::MakePipe();
  if (!out.ok()) return core::Error("credential_process: " + out.error().message());
  auto err = core::os::MakePipe();
  if (!err.ok()) return core::Error("credential_process: " + err.error().message());
  auto& [out_r, out_w] = *out;
  auto& [err_r, err_w] = *err;

  core::os::ChildSpec spec;
  spec.argv = *words;
  spec.stdin_fd = devnull.get();
  spec.stdout_fd = out_w.get();
  spec.stderr_fd = err_w.get();
  spec.own_process_group = true;
  spec.drop_capabilities = true;
  auto started = core::os::StartChild(spec);
  if (!started.ok()) return core::Error("credential_process: " + started.error().message());
  pid_t pid = *started;
  out_w = core::os::UniqueFd();
  err_w = core::os::UniqueFd();
  devnull = core::os::UniqueFd();

  auto reap = [pid](bool kill_group) {
    if (kill_group) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    return core::os::WaitChild(pid).value_or(0);
  };

  auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  std::string output, errors;
  bool errors_cut = false;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  WipedBuffer<16384> buf;  // holds the credentials the command prints
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reap(true);
      return core::Error(core::text::Format("credential_process: %q did not finish within %s", name,
                                            Duration(limits.deadline)));
    }
    // An interrupted wait is tried again with the time left measured anew.
    int polled = core::os::RetryOnEintr([&] {
      auto now_left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      return ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(now_left.count(), 0, 1000)));
    });
    if (polled < 0) {
      reap(true);
      return core::Error(
          core::text::Format("credential_process: poll: %s", core::os::ErrnoText(errno)));
    }
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = core::os::RetryOnEintr([&] { return ::read(p.fd, buf.chars(), buf.size()); });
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
        output.append(buf.chars(), count);
      } else {
        size_t keep = std::min(count, kMaxStderr - std::min(kMaxStderr, errors.size()));
        errors.append(buf.chars(), keep);
        errors_cut = errors_cut || keep < count;
      }
    }
  }

  // Both pipes are closed; the child still has until the deadline to end.
  int status = 0;
  for (;;) {
    pid_t w = core::os::RetryOnEintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (w == pid) break;
    if (w < 0) {
      return core::Error(
          core::text::Format("credential_process: waitpid: %s", core::os::ErrnoText(errno)));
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
