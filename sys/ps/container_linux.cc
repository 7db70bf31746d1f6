// Container names for processes in another network namespace, from the
// process's HOSTNAME variable or its devices control group.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/os/file.h"
#include "core/os/proc_root.h"
#include "core/text/ascii.h"
#include "sys/ps/bindings.h"

namespace ps {
namespace {

constexpr std::string_view kHostnameKey = "HOSTNAME=";
constexpr std::string_view kDockerDevices = ":devices:/docker/";
constexpr std::string_view kLxcDevices = ":devices:/lxc/";
constexpr std::string_view kLxcSuffix = "/system.slice/";

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  auto content = core::os::ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(content).value();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// A decimal integer with an optional sign that fits in 64 bits.
bool PositiveDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (uint64_t{INT64_MAX} - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return !negative && value > 0;
}

// The text after `pattern` up to the end of its line, for the first
// occurrence of a devices line. Returns the piece that explains a failure
// in `why` (with the source's name in it) when the line is malformed.
struct DevicesLine {
  bool ok = false;
  std::string why;
  std::string_view rest;
};

DevicesLine FindDevicesLine(std::string_view content, std::string_view pattern,
                            std::string_view source) {
  DevicesLine out;
  size_t at = content.find(pattern);
  if (at == std::string_view::npos || at == 0) {
    out.why.append("/").append(source).append("/ not found");
    return out;
  }
  size_t lineStart = content.rfind('\n', at - 1);
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  if (!PositiveDecimal(content.substr(lineStart, at - lineStart))) {
    out.why.append(source).append(" parse LN");
    return out;
  }
  size_t idStart = at + pattern.size();
  size_t eol = content.find('\n', idStart);
  if (eol == std::string_view::npos) {
    out.why.append(source).append(" parse EOL");
    return out;
  }
  out.ok = true;
  out.rest = content.substr(idStart, eol - idStart);
  return out;
}

}  // namespace

core::Result<std::string> getContainerName(ns_pid pid) {
  if (hostNamespaceInode == 0) return core::Error("no NS support");
  const std::string dir = core::os::ProcRoot() + "/" + std::to_string(pid);

  std::string reason;
  if (std::optional<std::string> env = ReadWholeFile(dir + "/environ"); !env) {
    reason = "environ not found";
  } else {
    std::string_view rest = *env;
    std::optional<std::string_view> value;
    while (!value) {
      size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.substr(0, kHostnameKey.size()) == kHostnameKey) {
        value = internal::TrimSpace(entry.substr(kHostnameKey.size()));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (!value) {
      reason = "environ.HOSTNAME not found ";
    } else if (value->size() == 12 && AllHex(*value)) {
      return "HN=" + text::AsciiLower(*value);
    } else {
      reason = "invalid environ.HOSTNAME " + std::string(*value);
    }
  }
  reason += "; ";

  std::optional<std::string> cgroup = ReadWholeFile(dir + "/cgroup");
  if (!cgroup) return core::Error(reason + "cgroup not found");

  DevicesLine docker = FindDevicesLine(*cgroup, kDockerDevices, "docker");
  if (!docker.ok) {
    reason += docker.why;
  } else if (docker.rest.size() != 64) {
    reason += "docker id expected len 64: " + std::string(docker.rest);
  } else if (!AllHex(docker.rest)) {
    reason += "docker id invalid hex: " + std::string(docker.rest);
  } else {
    return "HN=" + text::AsciiLower(docker.rest.substr(0, 12));
  }
  reason += "; ";

  DevicesLine lxc = FindDevicesLine(*cgroup, kLxcDevices, "lxc");
  if (!lxc.ok) {
    reason += lxc.why;
  } else {
    std::string_view rest = lxc.rest;
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) {
      reason += "lxc parse no '/' suffix: " + std::string(rest);
    } else if (rest.substr(slash).substr(0, kLxcSuffix.size()) != kLxcSuffix) {
      reason += "lxc invalid suffix: " + std::string(rest);
    } else {
      std::string_view id = internal::TrimSpace(rest.substr(0, slash));
      if (id.find_first_of("@=:,") != std::string_view::npos ||
          localHostNames.count(text::AsciiLower(id)) != 0) {
        reason += "lxc invalid id: " + std::string(id) + " suffix: " + std::string(rest);
      } else {
        // A well-formed LXC id only explains; it is not accepted as a name.
        reason += "LX=" + std::string(id);
      }
    }
  }
  return core::Error(reason);
}

}  // namespace ps
