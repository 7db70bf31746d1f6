// Namespace-aware discovery: a process's listening addresses inside its
// own network namespace, named after its container, and the processes
// whose addresses equal or contain a record's.
#pragma once

#include <memory>
#include <vector>

#include "sys/privileged/ids.h"
#include "sys/ps/bindings.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/request_tables.h"

namespace sys::ps {

// The listening rows of the process's own namespace that belong to its
// socket descriptors, in descriptor order (a socket held twice gives its
// row twice). The rows live in `index`, which keeps them alive.
struct ListenSockets {
  std::shared_ptr<const ListenIndex> index;
  std::vector<ListenIndex::Hit> rows;
};

// Keeps a descriptor's row when exactly one listening row of the process's
// namespace holds its inode and the row's address decodes. Writes, at
// DEBUG, "GLS pid %d has %d sockets matching inode %s" for every descriptor
// with at least one row, then "GLS pid %d socket binding for inode %s:
// '%s'" for a kept row or "GLS error parsing TCP address: %v" for one that
// does not decode.
ListenSockets getListenSockets(ns_pid pid);
// The same through the tables of one request, for a process whose
// namespace identity (getNetNamespaceInode, 0 when unknown) the caller has
// read already.
ListenSockets getListenSockets(ns_pid pid, ns_inode inode, RequestTables& tables);

// The process's bindings inside its own network namespace, named after its
// container; null when support is off, when it shares the host's namespace
// or it cannot be examined, when no container name is found, and when no
// address decodes. `quiet` silences this function's own lines.
BindingsPtr getProcessBindingsNS(ns_pid pid, bool quiet, bool sortBinds);
BindingsPtr getProcessBindingsNS(ns_pid pid, bool quiet, bool sortBinds, RequestTables& tables);

// The pids (> 1, in /proc listing order) whose namespace bindings equal
// `bindings` (contains false) or contain it (contains true). A record's
// namespace is its container's name, so a process whose name differs from
// that of a non-null `bindings` cannot match: its tables and descriptors
// are not read.
std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds);
std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds,
                                    RequestTables& tables);

}  // namespace sys::ps
