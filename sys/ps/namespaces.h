// Network namespaces: whether namespace support is on, the namespace of a
// process, and the processes of the host with their namespaces.
#pragma once

#include <vector>

#include "sys/privileged/ids.h"

namespace sys::ps {

// Switches namespace support on (sets hostNamespaceInode) when the kernel
// is 3.0.0 or later and process 1's namespace can be examined. Silent.
void EnableNamespaces();

// The identity (inode) of the network namespace of `pid`; 0 when it cannot
// be examined.
ns_inode getNetNamespaceInode(ns_pid pid);
// The same for the helper itself (<root>/self/ns/net).
ns_inode getOwnNetNamespaceInode();

// The pid entries of <root> above 1, in listing order (entry names sorted
// as byte strings), each with its network namespace identity
// (getNetNamespaceInode; 0 when it cannot be examined).
struct ProcessNamespace {
  ns_pid pid;
  ns_inode inode;
};
std::vector<ProcessNamespace> listProcessNamespaces();

}  // namespace sys::ps
