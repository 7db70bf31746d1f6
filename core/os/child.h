// Starting child processes: the one fork/exec runner of the tree, used by
// the credential_process source and by the agent tool.
//
// Between fork and exec the child makes only async-signal-safe calls: it
// resets every signal to its default action and empties its signal mask
// (an ignored signal or a blocked one would pass through exec), optionally
// moves into a process group of its own and drops every capability, puts
// the given descriptors on 0, 1 and 2, and marks every other descriptor
// close-on-exec. A step that fails, exec included, is reported to the
// parent through a close-on-exec pipe, so StartChild fails instead of
// returning a child that exits at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/os/file.h"

namespace core::os {

struct ChildSpec {
  // argv[0] is the program: used as it stands when it holds "/", otherwise
  // looked up on PATH (FindProgram). REQUIRES: argv is not empty.
  std::vector<std::string> argv;
  // What the child's standard descriptors become; -1 keeps the parent's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_process_group = false;
  // Clears the ambient, inheritable, permitted and effective capability
  // sets, so that none of the parent's capabilities passes to the program.
  bool drop_capabilities = false;
  // Starts the program as another user (needs root): real, effective and
  // saved ids of `uid` and `gid`, no supplementary groups, and as
  // capabilities exactly `capabilities` (numbers, CAP_*), permitted,
  // effective, inheritable and ambient, so that they pass through exec to a
  // program without file capabilities, as systemd's AmbientCapabilities=
  // gives them. Ignored with drop_capabilities.
  struct User {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<int> capabilities;
  };
  std::optional<User> as_user;
};

// Starts the child and returns its pid. Errors: "<name> not found" (quoted)
// when PATH has no such program, and "cannot drop capabilities for",
// "cannot set up descriptors for", "cannot run", "cannot start" followed by
// the quoted name and the system's reason.
core::Result<pid_t> StartChild(const ChildSpec& spec);

// Waits for `pid`, retrying interrupted waits. The raw wait status, or
// none when waitpid fails for another reason.
std::optional<int> WaitChild(pid_t pid);

// The first executable regular file `name` on PATH (a default list when
// PATH is empty); `name` itself when it holds "/".
std::optional<std::string> FindProgram(const std::string& name);

// A pipe (read end, write end), both close-on-exec and above the standard
// descriptors, so that the child's dup2 calls cannot lose them. The error
// is "pipe: <reason>".
core::Result<std::pair<UniqueFd, UniqueFd>> MakePipe();

}  // namespace core::os
