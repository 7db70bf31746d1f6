// The link targets of a process's descriptor directory, read relative to
// it: what the process reader hands over of a process's descriptors, and
// what the helper reads of them as one process (sys/ps/open_files.h).
#pragma once

#include <functional>
#include <string>

#include "core/error/error.h"
#include "core/os/dir.h"

namespace sys::ps {

// Lists `dir` (the descriptor directory, kept open) once, then reads each
// entry's link relative to it and hands the target to `visit`, in the
// order of the entry names as byte strings (descriptor 10 before 2).
// Descriptors closed meanwhile and links that cannot be read are left out
// silently, and so is `dir`'s own descriptor when it lists its own process.
// The error is that of listing it; nothing is visited then.
core::MaybeError VisitDescriptorLinks(core::os::Directory dir,
                                      const std::function<void(const std::string&)>& visit);

}  // namespace sys::ps
