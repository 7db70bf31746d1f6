#include "sys/privileged/proc_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/os/dir.h"
#include "core/os/path_error.h"
#include "core/os/proc_root.h"
#include "core/text/ascii.h"

namespace sys::ps {

namespace internal {

constexpr std::string_view kSocketPrefix = "socket:[";
constexpr std::string_view kHostnameKey = "HOSTNAME=";

bool IsSocketLink(std::string_view target) { return target.starts_with(kSocketPrefix); }

std::optional<std::string_view> FirstHostname(std::string_view block) {
  while (!block.empty()) {
    size_t end = block.find('\0');
    std::string_view entry = block.substr(0, end);
    if (entry.starts_with(kHostnameKey)) return entry.substr(kHostnameKey.size());
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace internal

namespace {

// "<pid><rest>", the only form of path opened below the root.
struct PidName {
  char text[64];
  PidName(ns_pid pid, const char* rest) {
    std::snprintf(text, sizeof text, "%llu%s", static_cast<unsigned long long>(pid), rest);
  }
};

constexpr const char* kFileNames[kProcFiles] = {"/cgroup", "/net/tcp", "/net/tcp6", "/net/sockstat",
                                                "/net/sockstat6"};
constexpr const char* kOwnNames[kProcFiles] = {nullptr, "net/tcp", "net/tcp6", nullptr, nullptr};

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;

// The error of a read of <root>/<pid><rest> that failed with `err`:
// "<op> <root>/<pid><rest>: <reason>", code `err`.
core::Error ProcReadError(std::string_view op, ns_pid pid, std::string_view rest, int err) {
  return core::os::PathError(op, core::os::PidPath(pid, rest), err);
}

// `name` below the directory open on `root`; the error names the file as
// "open <name>".
OpenedFile OpenAt(int root, const char* name, int flags = kOpenFlags) {
  if (root < 0) return core::os::PathError("open", name, EBADF);
  int fd = ::openat(root, name, flags);
  if (fd < 0) return core::os::PathError("open", name, errno);
  return core::os::UniqueFd(fd);
}

// The first HOSTNAME= value of the environment file `name` below `dir`,
// read in chunks up to the first such entry, within kEnvironLimit.
core::Result<std::optional<std::string>> ReadHostname(int dir, const char* name) {
  OpenedFile file = OpenAt(dir, name);
  if (file.failed()) return std::move(file).error();
  // Another process's variables, secrets among them: wiped once read.
  // Reserved whole, so that growing it leaves no copy behind.
  std::string block;
  block.reserve(kEnvironLimit);
  char chunk[kEnvironChunk];
  auto wipe = [&] {
    ::explicit_bzero(chunk, sizeof chunk);
    ::explicit_bzero(block.data(), block.size());
  };
  std::optional<std::string> out;
  size_t from = 0;  // where the first entry not yet examined begins
  while (block.size() < kEnvironLimit) {
    const size_t want = std::min(sizeof chunk, kEnvironLimit - block.size());
    const ssize_t n = core::os::ReadSome(file->get(), chunk, want);
    if (n < 0) {
      const int err = errno;
      wipe();
      return core::os::PathError("read", "environ", err);
    }
    if (n == 0) {
      // The file's last entry counts without its zero byte.
      if (std::optional<std::string_view> value =
              internal::FirstHostname(std::string_view(block).substr(from))) {
        out.emplace(*value);
      }
      break;
    }
    block.append(chunk, static_cast<size_t>(n));
    const size_t last = block.rfind('\0');
    if (last == std::string::npos || last < from) continue;
    const std::string_view ended(block.data() + from, last + 1 - from);
    from = last + 1;
    if (std::optional<std::string_view> value = internal::FirstHostname(ended)) {
      out.emplace(*value);
      break;
    }
  }
  wipe();
  return out;
}

}  // namespace

int LocalProcReads::Root() {
  if (fixedFd_ >= 0) return fixedFd_;
  const std::string& root = core::os::ProcRoot();
  if (!rootFd_.valid() || root != root_) {
    root_ = root;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Kept open: never on a standard descriptor, which a closed standard
    // input or output would give, hiding it from the start-up guards.
    if (fd >= 0 && fd <= 2) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
    rootFd_ = core::os::UniqueFd(fd);
  }
  return rootFd_.get();
}

core::Result<ns_inode> LocalProcReads::NetNamespace(ns_pid pid) {
  int root = Root();
  if (root < 0) return ProcReadError("stat", pid, "/ns/net", EBADF);
  struct stat st {};
  if (::fstatat(root, PidName(pid, "/ns/net").text, &st, 0) != 0) {
    return ProcReadError("stat", pid, "/ns/net", errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return ProcReadError("stat", pid, "/ns/net", ENOENT);
  }
  return static_cast<ns_inode>(st.st_ino);
}

std::vector<PidNamespace> LocalProcReads::Namespaces() {
  std::vector<PidNamespace> out;
  OpenedFile dir = OpenAt(Root(), ".", kOpenFlags | O_DIRECTORY);
  if (dir.failed()) return out;
  core::Result<core::os::Directory> d = core::os::Directory::FromFd(std::move(*dir), root_);
  if (d.failed()) return out;
  std::vector<std::string> names;
  // A failed read ends the listing; the names read before it are kept.
  (void)d->ForEach([&](const core::os::DirEntry& e) {
    if (!e.name.empty() && core::text::ParseDecimal(e.name) && d->IsDirectory(e)) {
      names.emplace_back(e.name);
    }
  });
  std::sort(names.begin(), names.end());
  out.reserve(names.size());
  for (const std::string& name : names) {
    ns_pid pid = *core::text::ParseDecimal(name);
    core::Result<ns_inode> inode = NetNamespace(pid);
    out.push_back({pid, inode.ok() ? *inode : 0});
  }
  return out;
}

namespace {

// The socket links of the descriptor directory `fd` below `dir`.
core::Result<std::vector<std::string>> SocketLinksAt(int dir, const char* fd, ns_pid pid) {
  OpenedFile opened = OpenAt(dir, fd, kOpenFlags | O_DIRECTORY);
  if (opened.failed()) return std::move(opened).error();
  std::vector<std::string> out;
  RETURN_IF_ERROR(internal::forEachLinkAt(std::move(*opened), core::os::PidPath(pid, "/fd/"),
                                          [&out](const std::string& target) {
                                            if (internal::IsSocketLink(target)) {
                                              out.push_back(target);
                                            }
                                          }));
  return out;
}

}  // namespace

core::Result<std::vector<std::string>> LocalProcReads::SocketLinks(ns_pid pid) {
  return SocketLinksAt(Root(), PidName(pid, "/fd").text, pid);
}

core::Result<std::optional<std::string>> LocalProcReads::Hostname(ns_pid pid) {
  return ReadHostname(Root(), PidName(pid, "/environ").text);
}

OpenedFile LocalProcReads::Open(ns_pid pid, ProcFile file) {
  return OpenAt(Root(), PidName(pid, kFileNames[static_cast<size_t>(file)]).text);
}

OpenedFile LocalProcReads::OpenOwn(ProcFile file) {
  const char* name = kOwnNames[static_cast<size_t>(file)];
  if (name == nullptr) return core::os::PathError("open", "net/?", EINVAL);
  return OpenAt(Root(), name);
}

PidReads LocalProcReads::Batch(ns_pid pid) { return Batch(pid, 0); }

namespace {

// The start time of the process whose directory is open on `dir`: field 22
// of its "stat", after the command name in parentheses (which may hold
// blanks and parentheses itself); none when it cannot be read.
std::optional<uint64_t> StartTime(int dir) {
  OpenedFile file = OpenAt(dir, "stat");
  std::string text;
  if (file.failed() || core::os::ReadAll(file->get(), "stat", &text).failed()) {
    return std::nullopt;
  }
  size_t at = text.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  // Field 3, the state, is the first after the name.
  std::vector<std::string_view> fields =
      core::text::Split(std::string_view(text).substr(at + 1), ' ', core::text::Pieces::kNonEmpty);
  if (fields.size() < 20) return std::nullopt;
  return core::text::ParseDecimal(fields[19]);
}

PidReads Gone(ns_pid pid) {
  PidReads out;
  out.hostname = ProcReadError("open", pid, "/environ", ENOENT);
  for (size_t i = 0; i < kProcFiles; ++i) {
    out.files[i] = ProcReadError("open", pid, kFileNames[i], ENOENT);
  }
  out.socketLinks = ProcReadError("open", pid, "/fd", ENOENT);
  return out;
}

}  // namespace

PidReads LocalProcReads::Batch(ns_pid pid, ns_inode skipNamespace) {
  OpenedFile opened = OpenAt(Root(), PidName(pid, "").text, kOpenFlags | O_DIRECTORY);
  if (opened.failed()) return Gone(pid);
  core::os::UniqueFd dir = std::move(*opened);
  if (pidDirFd_ >= 0) {
    if (::dup3(dir.get(), pidDirFd_, O_CLOEXEC) < 0) return Gone(pid);
    dir = core::os::UniqueFd(pidDirFd_);  // closed at the batch's end
  }
  const int d = dir.get();
  const std::optional<uint64_t> started = StartTime(d);
  if (!started) return Gone(pid);

  PidReads out;
  struct stat st {};
  if (::fstatat(d, "ns/net", &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    out.netNamespace = static_cast<ns_inode>(st.st_ino);
  }
  if (skipNamespace == 0 || out.netNamespace != skipNamespace) {
    out.hostname = ReadHostname(d, "environ");
    for (size_t i = 0; i < kProcFiles; ++i)
      out.files[i] = OpenAt(d, kFileNames[i] + 1);  // relative: no "/"
  }
  out.socketLinks = SocketLinksAt(d, "fd", pid);
  // Still the process it began with: a process that ended meanwhile fails
  // its reads below its old directory, and a changed start time is another.
  if (StartTime(d) != started) return Gone(pid);
  return out;
}

}  // namespace sys::ps
