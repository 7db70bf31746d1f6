// The helper's check of its own filters. The C library decides which
// system call does a given piece of work, and a newer one may make a call
// that no rule names (glibc 2.41's fstat where 2.36 made newfstatat): the
// filter refuses it, and a read that fails that way would otherwise leave
// an answer empty or short without a word. So once the filters are loaded
// the helper does each kind of read a request can make once, and ends at
// start-up when either process met a refusal; a refusal met while serving
// is logged once per call.
#pragma once

#include <string>
#include <vector>

namespace du_zave {

// The refused calls of the helper and of its process reader, by number,
// named for a log line: "helper: fstat, statx; process reader: fstat";
// empty when there are none.
std::string describeRefusals(const std::vector<int>& helper, const std::vector<int>& reader);

// After Confine: one discovery of the helper's own process through the
// real paths (the host view, its descriptor links, its namespace identity
// and container name, the namespace listing with its HOSTNAME values, its
// own and its process's socket tables, the reader's batch), then one FATAL
// line naming every refused call when there was any.
void SelfCheck();

// Logs at ERROR, once per call, each refused call not reported before.
// Cheap enough for every request: it reads two small tables.
void ReportNewRefusals();

}  // namespace du_zave
