// Container naming over the texts of a process's environment and
// control-group files: the parsing behind getContainerName (process_container.h),
// free of /proc and of package tables so that fixtures and fuzzers can
// drive it directly.
//
// A name is always "HN=" and 12 lower-case hex digits. The sources, in the
// order they are tried:
//   1. the HOSTNAME variable, when it is 12 hex digits;
//   2. the first ":devices:/docker/" line, when it carries a 64-digit id;
//   3. (an LXC devices line only explains; it never names);
//   4. the control-group paths: the unified "0::" line first, then the
//      others in file order, each read from its innermost component
//      outwards (cgroupPathContainerName).
// When every source fails, the error's message tells why, source by source;
// the last source adds nothing to it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace sys::ps::internal {

// The name from a process's environment (`environText`, nullopt when it could
// not be read) and, only when the environment gives none, its control-group
// file (`readCgroup` returns the content, or nullopt when it cannot be
// read). LXC ids whose lower-case form is in `localNames` are refused.
core::Result<std::string> containerNameFromTexts(
    std::optional<std::string_view> environText,
    const std::function<std::optional<std::string>()>& readCgroup,
    const std::set<std::string, std::less<>>& localNames);

// The runtimes whose "<runtime>-<64 hex>" path components name a container:
// the one list of them. The README's and the tests' lists are checked
// against it (process_container_test.cc).
inline constexpr std::array<std::string_view, 4> kRuntimePrefixes = {"docker", "cri-containerd",
                                                                     "crio", "libpod"};

// The name that the control-group paths in `cgroup` give, or nullopt. Only
// whole lines count: ended by a line feed, and either the unified "0::"
// line or one whose hierarchy number is above 0. Each path is read from its
// innermost component outwards; the first component that is
// "<runtime>-<64 hex>" (with or without ".scope"; the runtimes of
// kRuntimePrefixes) or exactly 64 hex digits names the
// container. A runtime's monitor ("<runtime>-conmon-<64 hex>", with or
// without ".scope") ends the path with no name, and so does a path with no
// such component (systemd services, sessions, slices). Hex digits of either
// case; the name is lower case.
std::optional<std::string> cgroupPathContainerName(std::string_view cgroup);

}  // namespace sys::ps::internal
