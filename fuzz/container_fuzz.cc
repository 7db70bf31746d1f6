// Feeds arbitrary environment and control-group texts to container naming
// (every source: HOSTNAME, the devices lines and the control-group paths)
// and checks the shape of what comes back.
//
// Input: a flags byte (1: the environment was read, 2: the control-group
// file was read), the environment, a 0xff byte, the control-group file.
// Without a 0xff byte everything after the flags is the environment.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/text/ascii.h"
#include "sys/ps/container_name.h"

namespace {

// "HN=" and 12 lower-case hex digits.
bool WellFormed(const std::string& name) {
  if (name.size() != 15 || name.compare(0, 3, "HN=") != 0) return false;
  for (size_t i = 3; i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool StartsWithEnvironmentPiece(const std::string& m) {
  return m.starts_with("environ not found; ") || m.starts_with("environ.HOSTNAME not found ; ") ||
         m.starts_with("invalid environ.HOSTNAME ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = in.find('\xff');
  std::string_view envText = in.substr(0, cut);
  std::string_view cgroupText = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  std::optional<std::string_view> environText;
  if (flags & 1) environText = envText;
  std::optional<std::string> cgroup;
  if (flags & 2) cgroup = std::string(cgroupText);

  static const std::set<std::string, std::less<>> localNames = {"", "localhost", "ip6-localhost"};
  int reads = 0;
  core::Result<std::string> got = sys::ps::internal::containerNameFromTexts(
      environText,
      [&] {
        ++reads;
        return cgroup;
      },
      localNames);
  if (reads > 1) __builtin_trap();  // the control-group file is read once at most

  std::optional<std::string> fromPaths = sys::ps::internal::cgroupPathContainerName(cgroupText);
  if (fromPaths) {
    if (!WellFormed(*fromPaths)) __builtin_trap();
    // The digits come from the text, lower-cased.
    if (core::text::AsciiLower(cgroupText).find(fromPaths->substr(3)) == std::string::npos) {
      __builtin_trap();
    }
  }

  if (got.ok()) {
    if (!WellFormed(*got)) __builtin_trap();
    std::string digits = got->substr(3);
    bool inEnv = core::text::AsciiLower(envText).find(digits) != std::string::npos;
    bool inCgroup = core::text::AsciiLower(cgroupText).find(digits) != std::string::npos;
    if (!(environText && inEnv) && !(cgroup && inCgroup)) __builtin_trap();
  } else {
    if (!StartsWithEnvironmentPiece(got.error().message())) __builtin_trap();
    // The paths are the last source: when naming fails on a readable file,
    // they gave nothing either.
    if (reads == 1 && cgroup && fromPaths) __builtin_trap();
  }
  return 0;
}
