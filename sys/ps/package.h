// The package's tables and switches, set up once at start-up (initPackage)
// and read by discovery.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "sys/ps/ids.h"

namespace sys::ps {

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

}  // namespace sys::ps
