// Discovery of a process's listening addresses from the kernel's socket
// tables and the process's descriptor links, in the host's view and, when
// only its own network namespace holds them, inside that namespace
// (namespace_bindings.cc).

#include <cstdint>

#include "core/text/format.h"
#include "log/log.h"
#include "sys/privileged/ids.h"
#include "sys/ps/bindings.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/namespace_bindings.h"
#include "sys/ps/package.h"
#include "sys/ps/proc_address.h"
#include "sys/ps/proc_reads.h"
#include "sys/ps/process_bindings.h"
#include "sys/ps/request_tables.h"

namespace sys::ps {
namespace {

// One request's diagnostic line and the addresses it found.
struct Scan {
  std::string line;
  bool verbose = false;
  bool write = false;
  int level = logging::INFO;

  // Looks `inode` up among the listening rows; a descriptor gives an address
  // only when exactly one row holds its inode.
  void Match(const ListenIndex& index, std::string_view tag, std::string_view target,
             std::string_view inode, std::vector<std::string>& addrs) {
    ListenIndex::Hit hit = index.Find(inode);
    if (hit.count != 1) {
      if (verbose)
        line +=
            core::text::Format(" {%sfile %q inode %s sockets %d}", tag, target, inode, hit.count);
      return;
    }
    write = true;
    if (std::optional<TCPAddress> addr = hit.Address()) {
      std::string addrText = addr->String();
      line += core::text::Format(" {%sfile %q inode %s addr %q}", tag, target, inode, addrText);
      addrs.push_back(std::move(addrText));
    } else {
      // Only a row of the text tables can fail to decode.
      line += core::text::Format(" {%sfile %q inode %s error parsing TCP addr %q / %v}", tag,
                                 target, inode, hit.Column(), hit.Fields());
      level = logging::WARN;
    }
  }
};

}  // namespace

BindingsPtr GetProcessBindings(ns_pid pid, int64_t ppid, const std::string& nameForLog,
                               bool sortBinds) {
  if (pid == 0) return nullptr;
  const std::string name = nameForLog.empty() ? "?" : nameForLog;

  PrefetchScope prefetch(pid);
  RequestTables tables(pid);
  Scan scan;
  std::vector<std::string> hostAddrs;
  std::vector<std::string> nsAddrs;
  // At most twice: once more from the text tables when a descriptor's inode
  // was too wide for the dump. The scan itself writes no line.
  for (;;) {
    std::shared_ptr<const ListenIndex> host = tables.Host();
    std::shared_ptr<const ListenIndex> ns;
    if (context().hostNamespaceInode != 0) ns = tables.ForProcess(pid);
    const size_t nsCount = ns ? ns->size() : 0;
    if (host->empty() && nsCount == 0) return nullptr;

    scan = Scan();
    scan.line =
        core::text::Format("GPB found %d listeners, %d for [%s] pid %d (ppid %d):", host->size(),
                           nsCount, name, pid, ppid);
    scan.verbose = logging::GetLevel() >= logging::VERBOSE;
    scan.write = scan.verbose;
    hostAddrs.clear();
    nsAddrs.clear();
    // Only a namespace hand-over reads the target's sockets again, and only
    // with a namespace table of its own.
    if (ns && ns != host && !ns->empty()) tables.KeepTargetSockets();
    tables.ForEachSocket(pid, [&](std::string_view target, std::string_view inode) {
      if (!host->empty()) scan.Match(*host, "", target, inode, hostAddrs);
      if (nsCount != 0 && hostAddrs.empty()) scan.Match(*ns, "NS ", target, inode, nsAddrs);
    });
    if (!tables.HostNeedsTextTables()) break;
    tables.UseTextTables();
  }

  if (hostAddrs.empty() && !nsAddrs.empty()) {
    if (BindingsPtr inNs = getProcessBindingsNS(pid, false, sortBinds, tables)) {
      BindingsPtr scanned = NewBindings(nsAddrs, inNs->GetNamespace(), sortBinds);
      if (String(inNs.get()) != String(scanned.get())) {
        scan.line += core::text::Format(" binding %q does not match %q", String(inNs.get()),
                                        String(scanned.get()));
        if (!procReads().Silent()) logging::Warnln{scan.line};
        return nullptr;
      }
      std::vector<ns_pid> pids = getBindingsPIDs(inNs.get(), false, sortBinds, tables);
      if (pids.size() == 1 && pids[0] == pid) {
        logging::Writeln{scan.level, scan.line, "OK"};
        return inNs;
      }
      scan.line += core::text::Format(" expected a single pid (%d) to match %q, but got %d: %v",
                                      pid, String(inNs.get()), pids.size(), pids);
      if (!procReads().Silent()) logging::Warnln{scan.line};
      return nullptr;
    }
  }

  if (scan.write || scan.level < logging::INFO) logging::Writeln{scan.level, scan.line};
  return NewBindings(hostAddrs, "", sortBinds);
}

}  // namespace sys::ps
