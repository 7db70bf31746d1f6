/*
 * Walks a directory through a DIR stream that a Directory owns until it is destroyed or moved
 * from. Open only obtains the descriptor and passes it to FromFd, ForEach reads the one stream to
 * its end, and IsDirectory looks up entries of unknown type relative to that stream's descriptor.
 */
#include "core/os/dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/os/path_error.h"

namespace core::os {

core::Result<Directory> Directory::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  return FromFd(UniqueFd(fd), path);
}

core::Result<Directory> Directory::FromFd(UniqueFd fd, std::string path) {
  // The UniqueFd keeps ownership until this succeeds, so a failure closes the descriptor on
  // return, and the release afterwards prevents a second close.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return PathError("fdopendir", path, errno);
  fd.release();  // closedir closes it
  return Directory(dir, std::move(path));
}

Directory::Directory(Directory&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Directory::~Directory() {
  if (dir_ != nullptr) ::closedir(dir_);
}

int Directory::fd() const { return ::dirfd(dir_); }

core::MaybeError Directory::ForEach(const std::function<void(const DirEntry&)>& visit) {
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and the
    // previous visit may have left it nonzero.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) return PathError("readdirent", path_, errno);
      return core::Ok();
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    visit(DirEntry{e->d_name, e->d_type});
  }
}

bool Directory::IsDirectory(const DirEntry& entry) const {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat st {};
  // An entry whose status cannot be read, such as one removed since it was listed, counts as not a
  // directory.
  return ::fstatat(fd(), std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace core::os
