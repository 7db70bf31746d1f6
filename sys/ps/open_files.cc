// A process's descriptor links, read relative to its open fd directory.

#include "sys/ps/open_files.h"
#include "sys/ps/ids.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "core/os/dir.h"
#include "core/os/proc_root.h"
#include "core/os/readlink.h"
#include "log/log.h"
#include "sys/ps/proc_reads.h"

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

core::MaybeError forEachLinkAt(core::os::UniqueFd dirFd, const std::string& path,
                               const std::function<void(const std::string&)>& visit) {
  core::Result<core::os::Directory> d = core::os::Directory::FromFd(std::move(dirFd), path);
  if (d.failed()) return std::move(d).error();
  Listing listing{std::move(*d), {}};
  RETURN_IF_ERROR(
      listing.dir.ForEach([&listing](const core::os::DirEntry& e) { listing.names.Add(e.name); }));
  listing.names.Sort();
  VisitLinks(listing, visit);
  return core::Ok();
}

}  // namespace internal

std::vector<std::string> getOpenFiles(ns_pid pid) {
  std::vector<std::string> targets;
  forEachOpenFile(pid, [&](const std::string& target) { targets.push_back(target); });
  return targets;
}

const SocketLinkPattern socketLinkPattern;

std::optional<std::string_view> SocketLinkPattern::Match(std::string_view target) const {
  // Equivalent to the regular expression ^socket:\[(\d+)\] with ASCII digits;
  // a hand-written scan because it runs once per descriptor.
  constexpr std::string_view kHead = "socket:[";
  if (target.substr(0, kHead.size()) != kHead) return std::nullopt;
  size_t end = kHead.size();
  while (end < target.size() && target[end] >= '0' && target[end] <= '9') ++end;
  if (end == kHead.size() || end >= target.size() || target[end] != ']') return std::nullopt;
  return target.substr(kHead.size(), end - kHead.size());
}

}  // namespace sys::ps
