// Binding discovery: the TCP addresses on which a process listens, found by
// matching the socket inodes behind its descriptors with the listening rows
// of the kernel's socket tables, in the helper's (the host's) view and, when
// namespace support is on, inside the process's own network namespace.
//
// The socket tables and descriptor links come from ps_linux.h. Every path
// under /proc starts from core::os::ProcRoot().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/error.h"
#include "sys/ps/listen_table.h"
#include "sys/ps/ps_linux.h"
#include "sys/ps/sock_diag.h"

namespace sys::ps {

// A process's listening addresses as bind strings, and the name of the
// container whose network namespace they were found in (empty for the
// host's view). Immutable; shared by reference. No record (a null pointer)
// means that nothing was found.
class Bindings {
 public:
  // The addresses, in the order chosen by NewBindings; duplicates kept.
  const std::vector<std::string>& GetRawBinds() const;
  // The addresses joined with ",".
  std::string GetBinds() const;
  const std::string& GetNamespace() const;
  // "0.0.0.0:80,[::]:80", or "HN=0123456789ab@(0.0.0.0:80,[::]:80)".
  std::string String() const;
  // Text forms identical; `other` may be null.
  bool Equal(const Bindings* other) const;
  // Every entry of `other` is an entry of this record, same namespace; with
  // the same number of entries this is Equal. `other` may be null.
  bool Contains(const Bindings* other) const;

 private:
  friend std::shared_ptr<const Bindings> NewBindings(const std::vector<std::string>&, std::string,
                                                     bool);
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  std::vector<std::string> bind_;  // never empty
  std::string namespace_;
};

using BindingsPtr = std::shared_ptr<const Bindings>;

// A record of sanitizedBinds(binds, sortBinds) and `ns`; null when the
// sanitised list is empty, whatever the namespace.
BindingsPtr NewBindings(const std::vector<std::string>& binds, std::string ns, bool sortBinds);

// The record operations, defined for null on either side: the text form of
// null is empty, null equals null (and a record whose text form is empty),
// null contains only null.
std::string String(const Bindings* b);
bool Equal(const Bindings* a, const Bindings* b);
bool Contains(const Bindings* a, const Bindings* b);

// The addresses on which process `pid` listens. Host addresses win (empty
// namespace); addresses found only inside the process's own network
// namespace are returned with the container name, and only when a fresh
// scan inside the namespace agrees and no other process holds the same
// bindings. Logs one diagnostic line when something was found, when
// something failed, or at VERBOSE. `ppid` and `nameForLog` are only
// printed. Null when nothing was found (and for pid 0, without reading).
BindingsPtr GetProcessBindings(ns_pid pid, int64_t ppid, const std::string& nameForLog,
                               bool sortBinds);

// Switches namespace support on (sets hostNamespaceInode) when the kernel
// is 3.0.0 or later and process 1's namespace can be examined. Silent.
void EnableNamespaces();

// End of public API.

// ---- Package tables, written only during start-up (and by tests). ----

// The inode of process 1's network namespace; 0 while namespace support is
// off.
extern ns_inode hostNamespaceInode;

// The inode of the helper's own network namespace (<root>/self/ns/net),
// read by initPackage; 0 when unknown. Processes in it share the host's
// view.
extern ns_inode helperNamespaceInode;

// Lower-case names that stand for the local host (12 fixed entries, the
// empty text among them, plus the host's own name). Container ids in this
// set are refused.
extern std::set<std::string, std::less<>> localHostNames;

// The matcher for descriptor link targets "^socket:\[(\d+)\]": a target
// that begins with "socket:[", one or more decimal digits and "]". Yields
// the digits (the socket's inode as text), or nothing for any other target.
class SocketLinkPattern {
 public:
  std::optional<std::string_view> Match(std::string_view target) const;
};
extern const SocketLinkPattern socketLinkPattern;

// The package's start-up work, in order: the host-name table, the host's own
// name, EnableNamespaces, the helper's own namespace identity, the I/O-counter probe, the
// descriptor-count probe and the socket-diagnostics probe. Logs nothing. The helper's start-up
// (du-zave/startup.h) calls it once, before anything else of the package runs; a test or tool that
// needs the tables and switches calls it itself. Until then the tables are empty and the switches
// at their initial values.
void initPackage();
// Adds a host name, trimmed and in lower case, to localHostNames. Start-up
// adds the host's own name, and nothing when it cannot be read.
void addHostName(std::string_view hostName);

// ---- Internal steps, exposed for tests. ----

// Normalises every entry (GetOrResolveBindStr with sortBinds, GetBindStr
// without); all-or-nothing: an entry that does not normalise empties the
// result. Sorted byte-wise with sortBinds, input order otherwise.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& binds, bool sortBinds);

// The identity (inode) of the network namespace of `pid`; 0 when it cannot
// be examined.
ns_inode getNetNamespaceInode(ns_pid pid);
// The same for the helper itself (<root>/self/ns/net).
ns_inode getOwnNetNamespaceInode();

// Listening rows indexed by inode, built once per table so that matching
// descriptors costs one lookup each.
class ListenIndex {
 public:
  explicit ListenIndex(ListenTable rows);
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  // Whether rows came from the socket-diagnostics dump.
  bool fromDump() const { return fromDump_; }
  // How many rows hold `inode`, and the first of them in table order (null
  // when none).
  struct Hit {
    const ListenRow* row = nullptr;
    const ListenTable* table = nullptr;
    size_t count = 0;
    // The row's address; none when a text row's column 1 does not decode.
    std::optional<TCPAddress> Address() const;
    // The row's local address column as the text tables print it.
    std::string Column() const;
    // The row's fields, for a row of the text tables whose address does not
    // decode (the only kind whose line prints them); empty for others.
    std::vector<std::string> Fields() const;
  };
  Hit Find(std::string_view inode) const;
  // Whether Find was asked about an inode that the dump cannot report (more
  // than 32 bits): the answer must then come from the text tables.
  bool sawWideInode() const { return wide_; }

 private:
  // Open addressing, linear probing, at most 3/4 full, over the rows whose
  // inode is a number. A slot is the index of its inode's first row (kFree:
  // none), the number of rows with that inode and the inode's hash. Rows
  // whose inode column is matched as text are few (none in the kernel's
  // tables) and searched one by one.
  static constexpr uint32_t kFree = UINT32_MAX;
  struct Slot {
    uint32_t first = kFree;
    uint32_t count = 0;
    uint32_t hash = 0;
  };
  Hit FindText(std::string_view inode) const;

  ListenTable table_;
  bool fromDump_ = false;
  bool textInodes_ = false;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  mutable bool wide_ = false;
};

// What one request reads, each piece at most once: the listening table of
// every network namespace it looks into (the helper's own namespace shares
// the host's table), and, for the process the request is about, its
// namespace identity, container name and socket descriptors. Lives for one
// request; nothing is kept from one request to the next.
//
// The host's view comes from the socket-diagnostics dump while that works
// (sockDiagWorks; its IPv6 rows from tcp6 without sockDiag6Works) and the
// /proc root is the default one; on any failure of the dump, and once
// UseTextTables was called, from the text tables.
class RequestTables {
 public:
  explicit RequestTables(ns_pid target = 0) { target_.pid = target; }
  // The host's view (the helper's own namespace), read on first use.
  std::shared_ptr<const ListenIndex> Host();
  // The listening table of the namespace `pid` lives in; `inode` is that
  // namespace's identity (NamespaceOf), 0 when unknown.
  std::shared_ptr<const ListenIndex> ForProcess(ns_pid pid);
  std::shared_ptr<const ListenIndex> ForProcess(ns_pid pid, ns_inode inode);
  // Whether the host's view came from the dump and a descriptor's inode was
  // too wide for it.
  bool HostNeedsTextTables() const { return host_ && host_->sawWideInode(); }
  // The host's view from the text tables for the rest of the request.
  void UseTextTables();

  // getNetNamespaceInode and getContainerName, read once for the target.
  ns_inode NamespaceOf(ns_pid pid);
  core::Result<std::string> ContainerName(ns_pid pid);
  // The link targets of the process's socket descriptors, with their inode
  // digits, in descriptor order (forEachOpenFile, socketLinkPattern). The
  // target's are kept from the first listing on once KeepTargetSockets was
  // called, and listed only that once.
  using SocketVisitor = std::function<void(std::string_view target, std::string_view inode)>;
  void ForEachSocket(ns_pid pid, const SocketVisitor& visit);
  // Called when the request may need the target's sockets again: only a
  // namespace hand-over does, so a host process's list is not kept.
  void KeepTargetSockets() { target_.keep = true; }

 private:
  // Link targets in one buffer: a process may have tens of thousands.
  struct SocketList {
    std::string text;
    std::vector<uint32_t> ends;
  };
  struct Target {
    ns_pid pid = 0;
    std::optional<ns_inode> inode;
    std::optional<core::Result<std::string>> name;
    bool keep = false;
    std::optional<SocketList> sockets;
  };

  std::shared_ptr<const ListenIndex> host_;
  bool textOnly_ = false;
  Target target_;
  std::unordered_map<ns_inode, std::shared_ptr<const ListenIndex>> byNamespace_;
};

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

// The pid entries of <root> above 1, in listing order (entry names sorted
// as byte strings), each with its network namespace identity
// (getNetNamespaceInode; 0 when it cannot be examined).
struct ProcessNamespace {
  ns_pid pid;
  ns_inode inode;
};
std::vector<ProcessNamespace> listProcessNamespaces();

// The pids (> 1, in /proc listing order) whose namespace bindings equal
// `bindings` (contains false) or contain it (contains true). A record's
// namespace is its container's name, so a process whose name differs from
// that of a non-null `bindings` cannot match: its tables and descriptors
// are not read.
std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds);
std::vector<ns_pid> getBindingsPIDs(const Bindings* bindings, bool contains, bool sortBinds,
                                    RequestTables& tables);

}  // namespace sys::ps
