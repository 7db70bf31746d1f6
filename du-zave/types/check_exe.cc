/*
 * Compares an executable's permissions, as nine letters, with the one accepted pattern, and
 * reports both texts on a mismatch.
 */
#include "du-zave/types/check_exe.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/os/path_error.h"
#include "core/text/format.h"

namespace du_zave::types {
namespace {
constexpr char kWanted[] = "r-x------";
}  // namespace

std::string PermissionText(mode_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string s(9, '-');
  for (int i = 0; i < 9; ++i) {
    // Bit 8, the owner's read bit, comes first. For 0500, bits 8 and 6 are set, so positions 0 and
    // 2 become r and x: "r-x------".
    if (mode & (1u << (8 - i))) s[static_cast<size_t>(i)] = kLetters[i];
  }
  return s;
}

core::MaybeError CheckExePermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::Error(core::text::Format("Could not stat() file %q: %s", path,
                                          core::os::PathError("stat", path, errno)));
  }
  std::string perms = PermissionText(st.st_mode);
  if (perms == kWanted) return core::Ok();
  return core::Error(
      core::text::Format("File permissions for %q are %q and expected %q", path, perms, kWanted));
}

}  // namespace du_zave::types
