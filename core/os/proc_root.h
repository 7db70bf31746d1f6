// The root of the process file system. Every path built from a pid starts
// here, so that unit tests can point the readers at a small fixture tree.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace core::os {

// "/proc" unless changed.
const std::string& ProcRoot();
// For tests; not safe to call while other threads read the root.
void SetProcRoot(std::string root);

// ProcRoot(), "/", `pid` in decimal (as std::to_string writes it for its
// type) and `rest`: PidPath(42, "/ns/net") is "/proc/42/ns/net".
template <std::integral Pid>
std::string PidPath(Pid pid, std::string_view rest) {
  std::string path = ProcRoot();
  path += '/';
  path += std::to_string(pid);
  path += rest;
  return path;
}

}  // namespace core::os
