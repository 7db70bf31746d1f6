// Listing directories.
#pragma once

#include <dirent.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/os/file.h"

namespace core::os {

// One entry of a directory, as readdir(3) gives it.
struct DirEntry {
  std::string_view name;  // valid only while the entry is visited
  unsigned char type;     // DT_DIR, DT_LNK, ...; DT_UNKNOWN when the file system does not say
};

// An open directory, read once from start to end; closed when destroyed.
// Move-only.
class Directory {
 public:
  // Opens `path` read-only and close-on-exec; only a directory opens. The
  // error is "open <path>: <reason>" or "fdopendir <path>: <reason>".
  static core::Result<Directory> Open(const std::string& path);
  // Reads the directory open on `fd`, which it takes over (and closes on
  // failure too). The error is "fdopendir <path>: <reason>"; `path` only
  // names the directory in it.
  static core::Result<Directory> FromFd(UniqueFd fd, std::string path);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // The directory's descriptor, for calls relative to it (readlinkat,
  // fstatat); it is among the entries when the directory lists the
  // process's own descriptors.
  // REQUIRES: not moved from.
  int fd() const;

  // Calls `visit` for each entry not read yet except "." and "..", in the
  // file system's order. A failed read ends the visits with the error
  // "readdirent <path>: <reason>"; the entries before it were visited.
  core::MaybeError ForEach(const std::function<void(const DirEntry&)>& visit);

  // Whether `entry` of this directory is a directory itself, not following
  // a symbolic link: its type, or its status when the type is DT_UNKNOWN.
  bool IsDirectory(const DirEntry& entry) const;

 private:
  Directory(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}

  DIR* dir_ = nullptr;
  std::string path_;
};

}  // namespace core::os
