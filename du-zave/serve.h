// The helper's service on its standard input and output, answered by binding
// discovery and the program's configuration.
#pragma once

#include <cstdint>
#include <string>

#include "du-zave/types/types.h"

namespace du_zave {

// The adapter onto binding discovery: the pid's bit pattern becomes the
// unsigned process id; no bindings give an empty reply.
types::GetProcessBindingsResponse getProcessBindings(int64_t pid, int64_t ppid,
                                                     const std::string& nameForLog, bool sortBinds);

// Serves requests from descriptor `in_fd` to `out_fd` until input ends;
// returns the exit status.
int Serve(int in_fd, int out_fd);

}  // namespace du_zave
