#include "sys/ps/proc_reads.h"

#include "core/os/path_error.h"
#include "core/os/proc_root.h"
#include "log/log.h"

namespace sys::ps {

namespace {
ProcReads* current = nullptr;
}  // namespace

ProcReads& procReads() {
  if (current) return *current;
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static LocalProcReads* local = new LocalProcReads();
  return *local;
}

void setProcReads(ProcReads* reads) { current = reads; }

void forEachSocketLink(ns_pid pid, const std::function<void(const std::string&)>& visit) {
  core::Result<std::vector<std::string>> links = procReads().SocketLinks(pid);
  if (links.failed()) {
    if (procReads().Silent()) return;
    std::string dir = core::os::PidPath(pid, "/fd/");
    logging::Warnln("Error opening ", dir, ":",
                    core::os::PathError("open", dir, links.error().code()));
    return;
  }
  for (const std::string& link : *links) visit(link);
}

}  // namespace sys::ps
