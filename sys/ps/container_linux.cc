#include "sys/ps/container_linux.h"

#include <optional>
#include <string>

#include "core/os/file.h"
#include "core/os/proc_root.h"
#include "sys/ps/bindings.h"
#include "sys/ps/container_name.h"

namespace sys::ps {
namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  auto content = core::os::ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(content).value();
}

}  // namespace

core::Result<std::string> getContainerName(ns_pid pid) {
  if (hostNamespaceInode == 0) return core::Error("no NS support");
  std::optional<std::string> env = ReadWholeFile(core::os::PidPath(pid, "/environ"));
  // The control-group file is read only when the environment gives no name.
  return internal::containerNameFromTexts(
      env, [pid] { return ReadWholeFile(core::os::PidPath(pid, "/cgroup")); }, localHostNames);
}

}  // namespace sys::ps
