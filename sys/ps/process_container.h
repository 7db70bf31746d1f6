// Container naming for a process in another network namespace, read from
// its files under <root>/<pid>/ (core::os::ProcRoot()); the parsing of
// those files is container_name.h.
#pragma once

#include <string>

#include "core/error/error.h"
#include "sys/privileged/ids.h"

namespace sys::ps {

// The container of process `pid`: "HN=" and 12 lower-case hex digits,
// from its HOSTNAME variable (<root>/<pid>/environ) or, only when that
// gives none, its control groups (<root>/<pid>/cgroup); the sources and
// their order are those of container_name.h. LXC ids that are local host
// names (the context's localHostNames, package.h) are refused. Fails with "no NS
// support" while namespace support is off; otherwise the error's message
// tells, source by source, why no name was found.
core::Result<std::string> getContainerName(ns_pid pid);

}  // namespace sys::ps
