// The permission check on the helper's own executable file.
#pragma once

#include <sys/types.h>
#include <string>

#include "core/error/error.h"

namespace du_zave::types {

// The nine low permission bits as "rwxr-x---"; set-id and sticky bits are
// not part of it.
std::string PermissionText(mode_t mode);

// Fails unless the file at `path` (symbolic links followed) has exactly the
// permissions r-x------. The owner is not checked.
core::MaybeError CheckExePermissions(const std::string& path);

}  // namespace du_zave::types
