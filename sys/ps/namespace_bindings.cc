// Namespace-aware discovery: a process's listening addresses inside its
// own network namespace, named after its container, and the processes
// whose addresses equal or contain a record's.

#include "sys/ps/namespace_bindings.h"
#include "log/log.h"
#include "sys/privileged/ids.h"
#include "sys/ps/bindings.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/package.h"
#include "sys/ps/proc_address.h"
#include "sys/ps/proc_reads.h"
#include "sys/ps/request_tables.h"

namespace sys::ps {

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
        logging::Debugf("pid %d inode %d(!=%d) binding %s", pid, inode,
                        context().hostNamespaceInode, text);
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
  if (context().hostNamespaceInode == 0) return nullptr;
  ns_inode inode = tables.NamespaceOf(pid);
  if (inode == 0 || inode == context().hostNamespaceInode) return nullptr;
  core::Result<std::string> container = tables.ContainerName(pid);
  if (!container.ok()) {
    if (!quiet && !procReads().Silent()) {
      logging::Warnln{"Cannot retrieve container name:", container.error().message()};
    }
    return nullptr;
  }
  return NamedBindings(pid, inode, std::move(*container), quiet, sortBinds, tables);
}

std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds) {
  RequestTables tables;
  return getBindingsPIDs(bindings, contains, sortBinds, tables);
}

std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds,
                                    RequestTables& tables) {
  std::vector<ns_pid> pids;
  // Every process's namespace and container name first, in one round trip
  // where the reads are remote: most processes are ruled out by it alone.
  HostnamesScope names;
  const std::vector<ProcessNamespace> processes = listProcessNamespaces();
  for (const auto& [pid, inode] : processes) {
    BindingsPtr other;
    if (bindings == nullptr) {
      // Every process without bindings matches nothing: no shortcut.
      other = getProcessBindingsNS(pid, true, sortBinds, tables);
    } else if (context().hostNamespaceInode != 0 && inode != 0 &&
               inode != context().hostNamespaceInode) {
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

}  // namespace sys::ps
