// The package's tables and switches, set up once at start-up (initPackage)
// and read by discovery.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "sys/privileged/ids.h"

namespace sys::ps {

// What discovery learns of the host once, at start-up, and reads on every
// request.
struct Context {
  // The inode of process 1's network namespace; 0 while namespace support
  // is off (EnableNamespaces).
  ns_inode hostNamespaceInode = 0;
  // The inode of the helper's own network namespace (<root>/self/ns/net);
  // 0 when unknown. Processes in it share the host's view.
  ns_inode helperNamespaceInode = 0;
  // Lower-case names that stand for the local host (12 fixed entries, the
  // empty text among them, plus the host's own name). Container ids in this
  // set are refused.
  std::set<std::string, std::less<>> localHostNames;
  // Whether the helper can read its own I/O counters (probeIOStats).
  bool ioStatsSupported = false;
  // Whether getFileDescriptorCount walks raw directory records (true) or
  // lists names (probeDentCount).
  bool dentCountWorks = true;
  // Whether the host's view comes from the socket-diagnostics dump, and
  // whether the IPv6 dump works too (probeSockDiag): without it, the host's
  // IPv6 rows come from the text table tcp6 and the IPv4 ones still from
  // the dump.
  bool sockDiagWorks = true;
  bool sockDiag6Works = true;
};

// The context initPackage made; before it every field has its initial
// value.
const Context& context();

// Makes the context afresh, in order: the host-name table, the host's own
// name, EnableNamespaces, the helper's own namespace identity, the
// I/O-counter probe, the descriptor-count probe and the socket-diagnostics
// probe. Logs nothing. The helper's start-up (du-zave/startup.h) calls it
// once, before anything else of the package runs; a test or tool that
// needs the context calls it itself.
void initPackage();

namespace internal {

// The context itself: start-up's steps write it, and tests that stage a
// host.
Context& mutableContext();
// Adds a host name, trimmed and in lower case, to localHostNames. Start-up
// adds the host's own name, and nothing when it cannot be read.
void addHostName(std::string_view hostName);

}  // namespace internal

}  // namespace sys::ps
