// A process's descriptor links, read relative to its open fd directory.

#include "sys/ps/ps_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/os/dir.h"
#include "core/os/proc_root.h"
#include "log/log.h"
#include "sys/ps/proc_reads.h"

namespace sys::ps {

namespace {

// The entry names of `dir` except "." and "..", sorted as byte strings,
// kept in one buffer: a process may have tens of thousands of descriptors.
class NameList {
 public:
  void Add(std::string_view name) {
    offsets_.push_back(static_cast<uint32_t>(chars_.size()));
    chars_.append(name);
    chars_ += '\0';
  }
  void Sort() {
    std::sort(offsets_.begin(), offsets_.end(),
              [this](uint32_t a, uint32_t b) { return Name(a) < Name(b); });
  }
  size_t size() const { return offsets_.size(); }
  // A zero-terminated name.
  const char* operator[](size_t i) const { return chars_.c_str() + offsets_[i]; }

 private:
  std::string_view Name(uint32_t off) const { return chars_.c_str() + off; }
  std::string chars_;
  std::vector<uint32_t> offsets_;
};

// An open directory and its entry names.
struct Listing {
  core::os::Directory dir;
  NameList names;
};

// Opens `path` and lists it: the entry names without "." and "..", sorted
// once. The directory stays open for reading the entries.
core::Result<Listing> ListDir(const std::string& path) {
  core::Result<core::os::Directory> d = core::os::Directory::Open(path);
  if (!d.ok()) return d.error();
  Listing out{std::move(*d), {}};
  // No status query per entry: a descriptor closed since the listing
  // fails its link read and is left out there, and on a process with
  // thousands of descriptors the queries cost a fifth of a request.
  RETURN_IF_ERROR(out.dir.ForEach([&out](const core::os::DirEntry& e) { out.names.Add(e.name); }));
  out.names.Sort();
  return out;
}

// Reads the link `name` of the directory `dirFd` into `out`, reusing its
// storage: 128 bytes at first, doubled while the target fills the buffer;
// a zero byte ends the target. False when the link cannot be read.
bool ReadLinkAt(int dirFd, const char* name, std::string& out) {
  size_t size = std::max<size_t>(128, out.capacity());
  for (;;) {
    out.resize(size);
    ssize_t n = ::readlinkat(dirFd, name, out.data(), size);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      out.resize(static_cast<size_t>(n));
      if (size_t zero = out.find('\0'); zero != std::string::npos) out.resize(zero);
      return true;
    }
    size *= 2;
  }
}

// Whether the entry `name` of the descriptor directory `dirFd` refers to
// that directory itself.
bool IsDescriptorOf(int dirFd, const char* name) {
  struct stat dir {
  }, entry{};
  return ::fstat(dirFd, &dir) == 0 && ::fstatat(dirFd, name, &entry, 0) == 0 &&
         dir.st_dev == entry.st_dev && dir.st_ino == entry.st_ino;
}

}  // namespace

// Reads the links of the listed directory, each relative to it.
void VisitLinks(const Listing& listing, const std::function<void(const std::string&)>& visit) {
  const NameList& names = listing.names;
  const int dirFd = listing.dir.fd();
  const std::string own = std::to_string(dirFd);
  std::string target;
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i];
    // Listing its own process, the directory's descriptor is among the
    // entries; it is not one of the process's files.
    if (name == own && IsDescriptorOf(dirFd, name)) continue;
    if (ReadLinkAt(dirFd, name, target)) visit(target);
  }
}

void forEachOpenFile(ns_pid pid, const std::function<void(const std::string&)>& visit) {
  std::string dir = core::os::PidPath(pid, "/fd/");
  // The directory stays open while its links are read, each relative to it.
  core::Result<Listing> listing = ListDir(dir);
  if (!listing.ok()) {
    logging::Warnln("Error opening ", dir, ":", listing.error());
    return;
  }
  VisitLinks(*listing, visit);
}

namespace internal {

int forEachLinkAt(core::os::UniqueFd dirFd, const std::string& path,
                  const std::function<void(const std::string&)>& visit) {
  core::Result<core::os::Directory> d = core::os::Directory::FromFd(std::move(dirFd), path);
  if (!d.ok()) return errno != 0 ? errno : EIO;
  Listing listing{std::move(*d), {}};
  errno = 0;
  core::MaybeError err =
      listing.dir.ForEach([&listing](const core::os::DirEntry& e) { listing.names.Add(e.name); });
  if (err) return errno != 0 ? errno : EIO;
  listing.names.Sort();
  VisitLinks(listing, visit);
  return 0;
}

}  // namespace internal

std::vector<std::string> getOpenFiles(ns_pid pid) {
  std::vector<std::string> targets;
  forEachOpenFile(pid, [&](const std::string& target) { targets.push_back(target); });
  return targets;
}

}  // namespace sys::ps
