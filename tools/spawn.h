// Starting the helper the way the agent does: requests on a pipe to its
// standard input, replies on a pipe from its standard output, standard error
// passed through.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace agent {

struct Child {
  pid_t pid = -1;
  int to_child = -1;    // the helper's standard input
  int from_child = -1;  // the helper's standard output
};

// A mode-0500 copy of `helper` owned by `user`, in a fresh directory that
// Remove() deletes. Needs root.
class PreparedCopy {
 public:
  static core::Result<PreparedCopy> Make(const std::string& helper, const std::string& user);
  const std::string& path() const { return path_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  void Remove() const;

 private:
  std::string dir_, path_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The command line that starts `copy` as its owner with the ambient
// capabilities cap_sys_ptrace and cap_dac_read_search.
std::vector<std::string> AsUserCommand(const PreparedCopy& copy,
                                       const std::vector<std::string>& args);

core::Result<Child> Spawn(const std::vector<std::string>& argv);

// Waits for the child and returns its exit status (128+signal when killed).
int Wait(pid_t pid);

}  // namespace agent
