#include "du-zave/self_check.h"

#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/os/file.h"
#include "core/os/proc_root.h"
#include "du-zave/confine.h"
#include "log/log.h"
#include "sys/privileged/filter.h"
#include "sys/privileged/ids.h"
#include "sys/privileged/split.h"
#include "sys/ps/listen_table.h"
#include "sys/ps/proc_reads.h"
#include "sys/ps/process_bindings.h"
#include "sys/ps/process_container.h"

namespace du_zave {
namespace {

using sys::privileged::callName;
using sys::privileged::ownRefusals;
using sys::privileged::readerRefusals;
using sys::privileged::RefusedCalls;

constexpr char kHelper[] = "helper";
constexpr char kReader[] = "process reader";

std::vector<int> readerCalls() {
  const RefusedCalls* table = readerRefusals();
  return table != nullptr ? table->Calls() : std::vector<int>{};
}

uint32_t overflowOf(const RefusedCalls* table) { return table != nullptr ? table->overflow() : 0; }

// Every read a request can make, of the helper's own process.
void readAsARequestDoes(sys::ps::ns_pid self) {
  // The host view (the socket-diagnostics dump, or the host's tables) and
  // the descriptor links.
  (void)sys::ps::GetProcessBindings(self, 0, "self-check", false);
  // What a process in another namespace needs: its identity, its container
  // name (HOSTNAME, then the control groups), its tables, and the helper's
  // own tables; each read as discovery reads it.
  sys::ps::ProcReads& reads = sys::ps::procReads();
  (void)reads.NetNamespace(self);
  (void)sys::ps::getContainerName(self);
  (void)reads.Hostname(self);
  if (sys::ps::OpenedFile cgroup = reads.Open(self, sys::ps::ProcFile::kCgroup); cgroup.ok()) {
    std::string text;
    (void)core::os::ReadAll(cgroup->get(), "cgroup", &text);
  }
  const std::string& root = core::os::ProcRoot();
  (void)sys::ps::readListeningTables(root + "/" + std::to_string(self) + "/net");
  (void)sys::ps::readListeningTables(root + "/net");
  (void)reads.SocketLinks(self);
  (void)reads.Batch(self);
  // The scan's listing: every process's identity and, in other
  // namespaces, its HOSTNAME.
  {
    sys::ps::HostnamesScope listing;
    (void)reads.Namespaces();
  }
  (void)reads.Namespaces();
}

}  // namespace

std::string describeRefusals(const std::vector<int>& helper, const std::vector<int>& reader) {
  std::string out;
  for (const auto& [who, calls] : {std::pair{kHelper, &helper}, std::pair{kReader, &reader}}) {
    if (calls->empty()) continue;
    out += out.empty() ? "" : "; ";
    out += std::string(who) + ": ";
    for (size_t i = 0; i < calls->size(); ++i) out += (i ? ", " : "") + callName((*calls)[i]);
  }
  return out;
}

void SelfCheck() {
  // The reads' own lines (a table that cannot be opened, say) would be
  // noise here: a request that meets the same logs it then.
  const int level = logging::SourcePositions() ? logging::SOURCE : logging::GetLevel();
  logging::SetLevel(logging::FATAL);
  readAsARequestDoes(static_cast<sys::ps::ns_pid>(::getpid()));
  logging::SetLevel(level);
  std::string refused = describeRefusals(ownRefusals().Calls(), readerCalls());
  if (ownRefusals().overflow() != 0 || overflowOf(readerRefusals()) != 0) {
    refused += " and more";
  }
  if (refused.empty()) return;
  logging::Fatal("System calls refused by the filter at start-up (", refused,
                 "): discovery would answer emptily; the filter needs rules for them");
}

void ReportNewRefusals() {
  static std::set<std::pair<const char*, int>> reported;
  static bool overflowReported = false;
  for (const auto& [who, calls] :
       {std::pair{kHelper, ownRefusals().Calls()}, std::pair{kReader, readerCalls()}}) {
    for (int nr : calls) {
      if (!reported.emplace(who, nr).second) continue;
      logging::Writeln(logging::ERROR, "System call refused by the filter of the " +
                                           std::string(who) + ": " + callName(nr) +
                                           "; answers that needed it may lack addresses");
    }
  }
  if (!overflowReported && (ownRefusals().overflow() != 0 || overflowOf(readerRefusals()) != 0)) {
    overflowReported = true;
    logging::Writeln(logging::ERROR, "More system calls refused by the filters than can be named");
  }
}

}  // namespace du_zave
