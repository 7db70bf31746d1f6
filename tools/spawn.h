// Starting the helper the way the agent does: requests on a pipe to its
// standard input, replies on a pipe from its standard output, standard error
// passed through.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "valuestream/io.h"

namespace tools {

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

// Starts `argv` (argv[0] looked up on PATH) through core::os::StartChild,
// with pipes on its standard input and output.
core::Result<Child> Spawn(const std::vector<std::string>& argv);

// Starts `copy` with `args` as Spawn does, as the copy's owner (its user
// and group, no supplementary groups) with the ambient capabilities
// cap_sys_ptrace and cap_dac_read_search, as the agent starts the helper.
// The switch is made by this process itself, so that it needs no other
// program (a root holding only the two programs has none).
core::Result<Child> SpawnAsOwner(const PreparedCopy& copy, const std::vector<std::string>& args);

// Waits for the child and returns its exit status (128+signal when killed).
int Wait(pid_t pid);

// Reads the helper's replies, failing when no byte arrives for `seconds`
// (a helper that answers nothing must not hang the tool).
class DeadlineSource final : public valuestream::Source {
 public:
  DeadlineSource(int fd, int seconds) : fd_(fd), seconds_(seconds) {}
  // Unbuffered: every call waits for the descriptor, then reads once.
  core::Result<size_t> Read(char* dst, size_t n) override;
  bool timed_out() const { return timed_out_; }

 private:
  int fd_;
  int seconds_;
  bool timed_out_ = false;
};

}  // namespace tools
