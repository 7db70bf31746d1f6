// The tables one request reads: the host's listening rows and each
// namespace's, each read at most once, and the target's own details.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error/error.h"
#include "sys/privileged/ids.h"
#include "sys/ps/listen_index.h"

namespace sys::ps {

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

}  // namespace sys::ps
