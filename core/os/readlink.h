// Reading symbolic links.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace core::os {

// The target of the symbolic link `path` (a relative path resolves against
// the current directory), of any length (see LinkBuffer). On failure the
// error is "readlink <path>: <reason>".
core::Result<std::string> Readlink(const std::string& path);

// A buffer for reading many links one after another, as the links of a
// descriptor directory are: its storage is kept from one read to the next
// and never cleared. Move-only.
class LinkBuffer {
 public:
  // The target of the link `name` relative to the directory open on
  // `dir_fd` (AT_FDCWD: the current directory), valid until the next call.
  // The buffer starts at 128 bytes and doubles while a target fills it, so
  // targets of any length come back whole; a zero byte ends the target.
  // None when the link cannot be read; errno then holds the reason.
  std::optional<std::string_view> ReadAt(int dir_fd, const char* name);

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
};

}  // namespace core::os
