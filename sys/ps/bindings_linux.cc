// Discovery of a process's listening addresses from the kernel's socket
// tables and the process's descriptor links, in the host's view and inside
// the process's own network namespace.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "core/os/dir.h"
#include "core/os/proc_root.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "core/version/version.h"
#include "log/log.h"
#include "sys/os_linux.h"
#include "sys/ps/bindings.h"
#include "sys/ps/container_linux.h"
#include "sys/ps/proc_reads.h"

namespace sys::ps {
namespace {

ns_inode NamespaceInodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<ns_inode>(st.st_ino);
}

}  // namespace

// ---- Namespace support ----

void EnableNamespaces() {
  if (hostNamespaceInode != 0) return;
  core::Result<std::string> release = sys::GetOsRelease();
  if (!release.ok()) return;
  auto version = core::version::NewGeneric(*release);
  if (!version.ok()) return;
  if (core::version::Compare(*version, core::version::Version("3.0.0")) < 0) return;
  hostNamespaceInode = getNetNamespaceInode(1);
}

ns_inode getNetNamespaceInode(ns_pid pid) { return procReads().NetNamespace(pid); }

ns_inode getOwnNetNamespaceInode() {
  return NamespaceInodeOf(core::os::ProcRoot() + "/self/ns/net");
}

// ---- Listening tables of one request ----

namespace {

uint32_t HashInode(uint64_t inode) {
  uint64_t h = inode * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

std::optional<TCPAddress> ListenIndex::Hit::Address() const {
  if (!row) return std::nullopt;
  return ListenTable::Address(*row);
}

std::string ListenIndex::Hit::Column() const {
  if (!row) return {};
  return table->Column(*row);
}

std::vector<std::string> ListenIndex::Hit::Fields() const {
  if (!row) return {};
  const RawListenRow* raw = table->Raw(*row);
  return raw ? raw->fields : std::vector<std::string>{};
}

ListenIndex::ListenIndex(ListenTable listening) : table_(std::move(listening)) {
  const std::vector<ListenRow>& rows = table_.rows();
  size_t capacity = 8;
  while (capacity * 3 < rows.size() * 4) capacity *= 2;
  slots_.resize(capacity);
  mask_ = capacity - 1;
  for (size_t r = 0; r < rows.size(); ++r) {
    const ListenRow& row = rows[r];
    fromDump_ = fromDump_ || row.fromDump;
    if (row.inodeIsText) {
      textInodes_ = true;
      continue;
    }
    const uint32_t hash = HashInode(row.inode);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.first == kFree) {
        slot = {static_cast<uint32_t>(r), 1, hash};
        break;
      }
      if (slot.hash == hash && rows[slot.first].inode == row.inode) {
        ++slot.count;  // the first row in table order stays
        break;
      }
    }
  }
}

ListenIndex::Hit ListenIndex::FindText(std::string_view inode) const {
  Hit hit;
  for (const ListenRow& row : table_.rows()) {
    const RawListenRow* raw = row.inodeIsText ? table_.Raw(row) : nullptr;
    if (raw == nullptr || raw->inode != inode) continue;
    if (hit.count++ == 0) hit.row = &row;
  }
  if (hit.row) hit.table = &table_;
  return hit;
}

ListenIndex::Hit ListenIndex::Find(std::string_view inode) const {
  std::optional<uint64_t> number = internal::plainDecimal(inode);
  if (fromDump_ && (!number || *number > UINT32_MAX)) {
    // The dump reports 32 bits: only the text tables can answer.
    wide_ = true;
    return {};
  }
  if (!number) return textInodes_ ? FindText(inode) : Hit{};
  const std::vector<ListenRow>& rows = table_.rows();
  const uint32_t hash = HashInode(*number);
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.first == kFree) return {};
    if (slot.hash == hash && rows[slot.first].inode == *number) {
      return {&rows[slot.first], &table_, slot.count};
    }
  }
}

std::shared_ptr<const ListenIndex> RequestTables::Host() {
  if (host_) return host_;
  if (!textOnly_ && sockDiagWorks && core::os::ProcRoot() == "/proc") {
    std::vector<DiagRow> rows;
    if (dumpListeners(rows, sockDiag6Works) == 0) {
      ListenTable table;
      table.Reserve(rows.size());
      for (const DiagRow& row : rows) table.AddDumpRow(row);
      // Without IPv6 diagnostics the IPv6 rows come from their text table;
      // no socket is in both.
      if (!sockDiag6Works) {
        const std::string path = core::os::ProcRoot() + "/net/tcp6";
        core::os::UniqueFd fd = openSocketTable(path);
        if (fd.valid()) readListeningRows(fd.get(), path, table);
      }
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
  if (inode != 0 && inode == helperNamespaceInode) return Host();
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

// ---- Namespace-aware discovery ----

ListenSockets getListenSockets(ns_pid pid) {
  RequestTables tables;
  return getListenSockets(pid, getNetNamespaceInode(pid), tables);
}

ListenSockets getListenSockets(ns_pid pid, ns_inode inode, RequestTables& tables) {
  struct Found {
    std::string inode;
    ListenIndex::Hit hit;
  };
  ListenSockets out;
  std::vector<Found> found;
  // The lines are written only once the table is settled: a dump that
  // cannot answer for a descriptor gives way to the text tables first.
  for (;;) {
    out.index = tables.ForProcess(pid, inode);
    found.clear();
    tables.ForEachSocket(pid, [&](std::string_view, std::string_view socket) {
      ListenIndex::Hit hit = out.index->Find(socket);
      if (hit.count >= 1) found.push_back({std::string(socket), hit});
    });
    if (!(out.index->fromDump() && out.index->sawWideInode())) break;
    tables.UseTextTables();
  }
  for (const Found& f : found) {
    logging::Debugf("GLS pid %d has %d sockets matching inode %s", pid, f.hit.count, f.inode);
    if (f.hit.count != 1) continue;
    if (std::optional<TCPAddress> addr = f.hit.Address()) {
      logging::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, f.inode, addr->String());
      out.rows.push_back(f.hit);
    } else {
      logging::Debugf("GLS error parsing TCP address: %v", f.hit.Column());
    }
  }
  return out;
}

namespace {

// The bindings of a process in namespace `inode` (not the host's) whose
// container is `name`, from its listening sockets there.
BindingsPtr NamedBindings(ns_pid pid, ns_inode inode, std::string name, bool quiet, bool sortBinds,
                          RequestTables& tables) {
  std::vector<std::string> addrs;
  ListenSockets sockets = getListenSockets(pid, inode, tables);
  for (const ListenIndex::Hit& row : sockets.rows) {
    if (std::optional<TCPAddress> addr = row.Address()) {
      std::string text = addr->String();
      if (!quiet) {
        logging::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode, hostNamespaceInode, text);
      }
      addrs.push_back(std::move(text));
    } else if (!quiet) {
      logging::Warnf("pid %d error parsing TCP address: %v", pid, row.Column());
    }
  }
  return NewBindings(addrs, std::move(name), sortBinds);
}

}  // namespace

BindingsPtr getProcessBindingsNS(ns_pid pid, bool quiet, bool sortBinds) {
  RequestTables tables;
  return getProcessBindingsNS(pid, quiet, sortBinds, tables);
}

BindingsPtr getProcessBindingsNS(ns_pid pid, bool quiet, bool sortBinds, RequestTables& tables) {
  if (hostNamespaceInode == 0) return nullptr;
  ns_inode inode = tables.NamespaceOf(pid);
  if (inode == 0 || inode == hostNamespaceInode) return nullptr;
  core::Result<std::string> container = tables.ContainerName(pid);
  if (!container.ok()) {
    if (!quiet) logging::Warnln{"Cannot retrieve container name:", container.error().message()};
    return nullptr;
  }
  return NamedBindings(pid, inode, std::move(*container), quiet, sortBinds, tables);
}

std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds) {
  RequestTables tables;
  return getBindingsPIDs(bindings, contains, sortBinds, tables);
}

std::vector<ProcessNamespace> listProcessNamespaces() {
  std::vector<ProcessNamespace> out;
  // The identities in one batch.
  for (const PidNamespace& entry : procReads().Namespaces()) {
    if (entry.pid > 1) out.push_back({entry.pid, entry.inode});
  }
  return out;
}

std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds,
                                    RequestTables& tables) {
  std::vector<ns_pid> pids;
  const std::vector<ProcessNamespace> processes = listProcessNamespaces();
  // Every container's name first, in one round trip where the reads are
  // remote: most processes are ruled out by it alone.
  HostnamesScope names;
  for (const auto& [pid, inode] : processes) {
    BindingsPtr other;
    if (bindings == nullptr) {
      // Every process without bindings matches nothing: no shortcut.
      other = getProcessBindingsNS(pid, true, sortBinds, tables);
    } else if (hostNamespaceInode != 0 && inode != 0 && inode != hostNamespaceInode) {
      // Name first: a record of another container, or of none, never equals
      // or contains this one, whatever its addresses.
      core::Result<std::string> container = tables.ContainerName(pid);
      if (!container.ok() || *container != bindings->GetNamespace()) continue;
      // A candidate: the rest of its reads in one batch.
      PrefetchScope prefetch(pid);
      other = NamedBindings(pid, inode, std::move(*container), true, sortBinds, tables);
    }
    bool match = contains ? Contains(other.get(), bindings) : Equal(other.get(), bindings);
    if (match) pids.push_back(pid);
  }
  return pids;
}

// ---- Discovery ----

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
    if (hostNamespaceInode != 0) ns = tables.ForProcess(pid);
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
        logging::Warnln{scan.line};
        return nullptr;
      }
      std::vector<ns_pid> pids = getBindingsPIDs(inNs.get(), false, sortBinds, tables);
      if (pids.size() == 1 && pids[0] == pid) {
        logging::Writeln{scan.level, scan.line, "OK"};
        return inNs;
      }
      scan.line += core::text::Format(" expected a single pid (%d) to match %q, but got %d: %v",
                                      pid, String(inNs.get()), pids.size(), pids);
      logging::Warnln{scan.line};
      return nullptr;
    }
  }

  if (scan.write || scan.level < logging::INFO) logging::Writeln{scan.level, scan.line};
  return NewBindings(hostAddrs, "", sortBinds);
}

}  // namespace sys::ps
