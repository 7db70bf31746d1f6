#include "sys/ps/process_container.h"
#include "sys/privileged/ids.h"
#include "sys/ps/package.h"

#include <optional>
#include <string>

#include "core/os/file.h"
#include "sys/ps/container_name.h"
#include "sys/ps/proc_reads.h"

namespace sys::ps {
namespace {

// The whole control-group file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadCgroup(ns_pid pid) {
  OpenedFile file = procReads().Open(pid, ProcFile::kCgroup);
  if (file.failed()) return std::nullopt;
  std::string content;
  if (core::os::ReadAll(file->get(), "cgroup", &content).failed()) return std::nullopt;
  return content;
}

}  // namespace

core::Result<std::string> getContainerName(ns_pid pid) {
  if (context().hostNamespaceInode == 0) return core::Error("no NS support");
  // Of the environment only the first HOSTNAME entry counts; it stands for
  // the whole block.
  std::optional<std::string> env;
  if (core::Result<std::optional<std::string>> hostname = procReads().Hostname(pid);
      hostname.ok()) {
    env.emplace();
    if (*hostname) *env = "HOSTNAME=" + **hostname;
  }
  // The control-group file is read only when the environment gives no name.
  return internal::containerNameFromTexts(
      env, [pid] { return ReadCgroup(pid); }, context().localHostNames);
}

}  // namespace sys::ps
