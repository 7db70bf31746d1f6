#include "sys/privileged/fd_links.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/os/readlink.h"
#include "sys/privileged/proc_reads.h"

namespace sys::ps {
namespace {

// The entry names of `dir` except "." and "..", sorted as byte strings,
// kept in one buffer: a process may have tens of thousands of descriptors.
// Each name's length is kept beside its place, so that comparing two names
// does not measure them again.
class NameList {
 public:
  void Add(std::string_view name) {
    names_.push_back({static_cast<uint32_t>(chars_.size()), static_cast<uint32_t>(name.size())});
    chars_.append(name);
    chars_ += '\0';
  }
  void Sort() {
    std::sort(names_.begin(), names_.end(),
              [this](const Span& a, const Span& b) { return View(a) < View(b); });
  }
  size_t size() const { return names_.size(); }
  // The i-th name, zero-terminated.
  const char* operator[](size_t i) const { return chars_.c_str() + names_[i].offset; }
  std::string_view view(size_t i) const { return View(names_[i]); }

 private:
  struct Span {
    uint32_t offset;
    uint32_t length;
  };
  std::string_view View(const Span& s) const { return {chars_.data() + s.offset, s.length}; }
  std::string chars_;
  std::vector<Span> names_;
};

// Whether the entry `name` of the descriptor directory `dirFd` refers to
// that directory itself.
bool IsDescriptorOf(int dirFd, const char* name) {
  struct stat dir {
  }, entry{};
  return ::fstat(dirFd, &dir) == 0 && ::fstatat(dirFd, name, &entry, 0) == 0 &&
         dir.st_dev == entry.st_dev && dir.st_ino == entry.st_ino;
}

}  // namespace

core::MaybeError VisitDescriptorLinks(core::os::Directory dir,
                                      const std::function<void(const std::string&)>& visit) {
  // Listed first, sorted once. No status query per entry: a descriptor
  // closed since the listing fails its link read and is left out there,
  // and on a process with thousands of descriptors the queries cost a
  // fifth of a request.
  NameList names;
  RETURN_IF_ERROR(dir.ForEach([&names](const core::os::DirEntry& e) { names.Add(e.name); }));
  names.Sort();
  const int dirFd = dir.fd();
  const std::string own = std::to_string(dirFd);
  core::os::LinkBuffer link;
  std::string target;
  for (size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i];
    // Listing its own process, the directory's descriptor is among the
    // entries; it is not one of the process's files.
    if (names.view(i) == own && IsDescriptorOf(dirFd, name)) continue;
    if (std::optional<std::string_view> t = link.ReadAt(dirFd, name)) {
      target.assign(*t);
      visit(target);
    }
  }
  return core::Ok();
}

namespace internal {

core::MaybeError forEachLinkAt(core::os::UniqueFd dirFd, const std::string& path,
                               const std::function<void(const std::string&)>& visit) {
  core::Result<core::os::Directory> d = core::os::Directory::FromFd(std::move(dirFd), path);
  if (d.failed()) return std::move(d).error();
  return VisitDescriptorLinks(std::move(*d), visit);
}

}  // namespace internal

}  // namespace sys::ps
