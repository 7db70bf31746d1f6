#include "sys/ps/container_name.h"

#include <array>
#include <cstdint>
#include <vector>

#include "core/text/ascii.h"
#include "sys/ps/fields.h"

namespace sys::ps::internal {
namespace {

constexpr std::string_view kHostnameKey = "HOSTNAME=";
constexpr std::string_view kDockerDevices = ":devices:/docker/";
constexpr std::string_view kLxcDevices = ":devices:/lxc/";
constexpr std::string_view kLxcSuffix = "/system.slice/";

constexpr size_t kIdLen = 64;
constexpr size_t kNameDigits = 12;

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (core::text::HexDigitValue(c) < 0) return false;
  }
  return true;
}

bool IsId(std::string_view s) { return s.size() == kIdLen && AllHex(s); }

std::string NameOf(std::string_view id) {
  return "HN=" + core::text::AsciiLower(id.substr(0, kNameDigits));
}

// A decimal integer above 0, with an optional '+', that fits in a signed
// 64-bit integer.
bool PositiveDecimal(std::string_view s) {
  if (s.starts_with('-')) return false;
  if (s.starts_with('+')) s.remove_prefix(1);
  std::optional<uint64_t> v = core::text::ParseDecimal(s, INT64_MAX);
  return v && *v > 0;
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

// ---- Control-group paths ----

// What one path component says about the container.
enum class Component {
  kNothing,  // go on outwards
  kId,       // the component carries the container's id
  kMonitor,  // a runtime's monitor: the path names nothing
};

// "<runtime>-<64 hex>", with or without ".scope" (the systemd and the
// cgroupfs managers' forms), or 64 hex digits alone (containerd, ECS, runc
// and Docker under cgroupfs). "<runtime>-conmon-<64 hex>" is a runtime's
// monitor, not the container: it names nothing, and neither does a group
// further out that holds it (a pod's 64-hex group, say).
Component Classify(std::string_view c, std::string_view* id) {
  constexpr std::string_view kScope = ".scope";
  constexpr std::string_view kMonitor = "conmon-";
  if (IsId(c)) {
    *id = c;
    return Component::kId;
  }
  if (c.ends_with(kScope)) c.remove_suffix(kScope.size());
  if (c.size() <= kIdLen || !IsId(c.substr(c.size() - kIdLen))) return Component::kNothing;
  std::string_view prefix = c.substr(0, c.size() - kIdLen);
  for (std::string_view runtime : kRuntimePrefixes) {
    if (!prefix.starts_with(runtime) || prefix.size() <= runtime.size() ||
        prefix[runtime.size()] != '-') {
      continue;
    }
    std::string_view middle = prefix.substr(runtime.size() + 1);
    if (middle.empty()) {
      *id = c.substr(prefix.size());
      return Component::kId;
    }
    if (middle == kMonitor) return Component::kMonitor;
  }
  return Component::kNothing;
}

// The name given by one control-group path, innermost component first.
std::optional<std::string> PathName(std::string_view path) {
  const std::vector<std::string_view> parts =
      core::text::Split(path, '/', core::text::Pieces::kNonEmpty);
  for (size_t i = parts.size(); i-- > 0;) {
    std::string_view id;
    switch (Classify(parts[i], &id)) {
      case Component::kId:
        return NameOf(id);
      case Component::kMonitor:
        return std::nullopt;
      case Component::kNothing:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> cgroupPathContainerName(std::string_view cgroup) {
  // Each line is "<hierarchy>:<controllers>:<path>": the unified one reads
  // "0::<path>", the others have a hierarchy number above 0 (read as the
  // devices source reads it), and like there a line is complete only with
  // its line feed. Other lines carry no path.
  constexpr std::string_view kUnified = "0::";
  for (bool unified : {true, false}) {
    std::string_view rest = cgroup;
    for (size_t eol; (eol = rest.find('\n')) != std::string_view::npos;) {
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 1);
      if (line.starts_with(kUnified) != unified) continue;
      size_t first = line.find(':');
      if (first == std::string_view::npos) continue;
      if (!unified && !PositiveDecimal(line.substr(0, first))) continue;
      size_t second = line.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      if (std::optional<std::string> name = PathName(line.substr(second + 1))) return name;
    }
  }
  return std::nullopt;
}

core::Result<std::string> containerNameFromTexts(
    std::optional<std::string_view> environText,
    const std::function<std::optional<std::string>()>& readCgroup,
    const std::set<std::string, std::less<>>& localNames) {
  std::string reason;
  if (!environText) {
    reason = "environ not found";
  } else {
    std::string_view rest = *environText;
    std::optional<std::string_view> value;
    while (!value) {
      size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.starts_with(kHostnameKey)) value = TrimSpace(entry.substr(kHostnameKey.size()));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    if (!value) {
      reason = "environ.HOSTNAME not found ";
    } else if (value->size() == kNameDigits && AllHex(*value)) {
      return "HN=" + core::text::AsciiLower(*value);
    } else {
      reason = "invalid environ.HOSTNAME " + std::string(*value);
    }
  }
  reason += "; ";

  std::optional<std::string> cgroup = readCgroup();
  if (!cgroup) return core::Error(reason + "cgroup not found");

  DevicesLine docker = FindDevicesLine(*cgroup, kDockerDevices, "docker");
  if (!docker.ok) {
    reason += docker.why;
  } else if (docker.rest.size() != kIdLen) {
    reason += "docker id expected len 64: " + std::string(docker.rest);
  } else if (!AllHex(docker.rest)) {
    reason += "docker id invalid hex: " + std::string(docker.rest);
  } else {
    return NameOf(docker.rest);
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
    } else if (!rest.substr(slash).starts_with(kLxcSuffix)) {
      reason += "lxc invalid suffix: " + std::string(rest);
    } else {
      std::string_view id = TrimSpace(rest.substr(0, slash));
      if (id.find_first_of("@=:,") != std::string_view::npos ||
          localNames.count(core::text::AsciiLower(id)) != 0) {
        reason += "lxc invalid id: " + std::string(id) + " suffix: " + std::string(rest);
      } else {
        // A well-formed LXC id only explains; it is not accepted as a name.
        reason += "LX=" + std::string(id);
      }
    }
  }

  // Today's layouts (cgroup v2, systemd-managed runtimes, Kubernetes) come
  // last, so every name the sources above give stays the same; when they
  // give nothing either, the reason stays as the sources above wrote it.
  if (std::optional<std::string> name = cgroupPathContainerName(*cgroup)) return *name;
  return core::Error(reason);
}

}  // namespace sys::ps::internal
