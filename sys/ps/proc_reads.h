// Where discovery gets the reads that need the helper's capabilities
// (sys/privileged/proc_reads.h): from the process reader over its socket
// once the split made one (sys/reader), in-process otherwise.
#pragma once

#include <functional>
#include <string>

#include "sys/privileged/ids.h"
#include "sys/privileged/proc_reads.h"

namespace sys::ps {

// The reads discovery uses: the in-process form until setProcReads.
ProcReads& procReads();
// `reads` must outlive its use; nullptr restores the in-process form.
void setProcReads(ProcReads* reads);

// The socket links of `pid` from procReads(), handed to `visit` in order;
// a directory that cannot be listed gives forEachOpenFile's warning.
void forEachSocketLink(ns_pid pid, const std::function<void(const std::string&)>& visit);

// Prefetches the reads of one pid for as long as it lives.
class PrefetchScope {
 public:
  explicit PrefetchScope(ns_pid pid) { procReads().Prefetch(pid); }
  ~PrefetchScope() { procReads().Forget(); }
  PrefetchScope(const PrefetchScope&) = delete;
  PrefetchScope& operator=(const PrefetchScope&) = delete;
};

// Prefetches every other namespace's HOSTNAME values for as long as it lives.
class HostnamesScope {
 public:
  HostnamesScope() { procReads().PrefetchHostnames(); }
  ~HostnamesScope() { procReads().ForgetHostnames(); }
  HostnamesScope(const HostnamesScope&) = delete;
  HostnamesScope& operator=(const HostnamesScope&) = delete;
};

}  // namespace sys::ps
