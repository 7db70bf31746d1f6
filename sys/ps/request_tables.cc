// The tables one request reads: the host's listening rows and each
// namespace's, each read at most once, and the target's own details.

#include "sys/ps/request_tables.h"
#include "core/os/proc_root.h"
#include "sys/privileged/ids.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/open_files.h"
#include "sys/ps/package.h"
#include "sys/ps/proc_reads.h"
#include "sys/ps/process_container.h"

namespace sys::ps {

std::shared_ptr<const ListenIndex> RequestTables::Host() {
  if (host_) return host_;
  if (!textOnly_ && context().sockDiagWorks && core::os::ProcRoot() == "/proc") {
    std::vector<DiagRow> rows;
    if (dumpListeners(rows, context().sockDiag6Works).ok()) {
      ListenTable table;
      table.Reserve(rows.size());
      for (const DiagRow& row : rows) table.AddDumpRow(row);
      // Without IPv6 diagnostics the IPv6 rows come from their text table;
      // no socket is in both.
      if (!context().sockDiag6Works) readListeningTable(core::os::ProcRoot() + "/net/tcp6", table);
      host_ = std::make_shared<ListenIndex>(std::move(table));
      return host_;
    }
    // Never a merge: the dump's rows are gone, the tables answer.
  }
  host_ = std::make_shared<ListenIndex>(readListeningTables(core::os::ProcRoot() + "/net"));
  return host_;
}

void RequestTables::UseTextTables() {
  textOnly_ = true;
  if (host_ && host_->fromDump()) host_.reset();
}

std::shared_ptr<const ListenIndex> RequestTables::ForProcess(ns_pid pid) {
  return ForProcess(pid, NamespaceOf(pid));
}

std::shared_ptr<const ListenIndex> RequestTables::ForProcess(ns_pid pid, ns_inode inode) {
  // The helper's own namespace: its tables are the host's view.
  if (inode != 0 && inode == context().helperNamespaceInode) return Host();
  if (inode != 0) {
    if (auto it = byNamespace_.find(inode); it != byNamespace_.end()) return it->second;
  }
  auto index = std::make_shared<ListenIndex>(readListeningTables(core::os::PidPath(pid, "/net")));
  // Keep the table for the namespace's other processes only when the process
  // was still in it after the read: one that exited meanwhile gave an empty
  // table that says nothing about its namespace.
  if (inode != 0 && getNetNamespaceInode(pid) == inode) byNamespace_.emplace(inode, index);
  return index;
}

ns_inode RequestTables::NamespaceOf(ns_pid pid) {
  if (pid != target_.pid) return getNetNamespaceInode(pid);
  if (!target_.inode) target_.inode = getNetNamespaceInode(pid);
  return *target_.inode;
}

core::Result<std::string> RequestTables::ContainerName(ns_pid pid) {
  if (pid != target_.pid) return getContainerName(pid);
  if (!target_.name) target_.name = getContainerName(pid);
  return *target_.name;
}

void RequestTables::ForEachSocket(ns_pid pid, const SocketVisitor& visit) {
  if (pid == target_.pid && target_.sockets) {
    std::string_view text = target_.sockets->text;
    uint32_t start = 0;
    for (uint32_t end : target_.sockets->ends) {
      std::string_view target = text.substr(start, end - start);
      visit(target, *socketLinkPattern.Match(target));
      start = end;
    }
    return;
  }
  SocketList* keep = nullptr;
  if (pid == target_.pid && target_.keep) keep = &target_.sockets.emplace();
  forEachSocketLink(pid, [&](const std::string& target) {
    std::optional<std::string_view> inode = socketLinkPattern.Match(target);
    if (!inode) return;
    if (keep) {
      keep->text += target;
      keep->ends.push_back(static_cast<uint32_t>(keep->text.size()));
    }
    visit(target, *inode);
  });
}

}  // namespace sys::ps
