#include "sys/ps/proc_reads.h"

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
#include "log/log.h"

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

OpenedFile OpenAt(int root, const char* name, int flags = kOpenFlags) {
  OpenedFile out;
  if (root < 0) {
    out.error = EBADF;
    return out;
  }
  out.fd = core::os::UniqueFd(::openat(root, name, flags));
  if (!out.fd.valid()) out.error = errno;
  return out;
}

// The first HOSTNAME= value of the environment file `name` below `dir`,
// read in chunks up to the first such entry, within kEnvironLimit.
int ReadHostname(int dir, const char* name, std::optional<std::string>& out) {
  out.reset();
  OpenedFile file = OpenAt(dir, name);
  if (!file.fd.valid()) return file.error;
  // Another process's variables, secrets among them: wiped once read.
  // Reserved whole, so that growing it leaves no copy behind.
  std::string block;
  block.reserve(kEnvironLimit);
  char chunk[kEnvironChunk];
  auto wiped = [&](int result) {
    ::explicit_bzero(chunk, sizeof chunk);
    ::explicit_bzero(block.data(), block.size());
    return result;
  };
  size_t from = 0;  // where the first entry not yet examined begins
  while (block.size() < kEnvironLimit) {
    const size_t want = std::min(sizeof chunk, kEnvironLimit - block.size());
    const ssize_t n = core::os::ReadSome(file.fd.get(), chunk, want);
    if (n < 0) {
      const int err = errno;
      return wiped(err);
    }
    if (n == 0) {
      // The file's last entry counts without its zero byte.
      if (std::optional<std::string_view> value =
              internal::FirstHostname(std::string_view(block).substr(from))) {
        out.emplace(*value);
      }
      return wiped(0);
    }
    block.append(chunk, static_cast<size_t>(n));
    const size_t last = block.rfind('\0');
    if (last == std::string::npos || last < from) continue;
    const std::string_view ended(block.data() + from, last + 1 - from);
    from = last + 1;
    if (std::optional<std::string_view> value = internal::FirstHostname(ended)) {
      out.emplace(*value);
      return wiped(0);
    }
  }
  return wiped(0);
}

int HostnameAt(int dir, std::optional<std::string>& out) {
  return ReadHostname(dir, "environ", out);
}

}  // namespace

int LocalProcReads::Root() {
  if (fixedFd_ >= 0) return fixedFd_;
  const std::string& root = core::os::ProcRoot();
  if (!rootFd_.valid() || root != root_) {
    root_ = root;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    rootError_ = fd >= 0 ? 0 : errno;
    // Kept open: never on a standard descriptor, which a closed standard
    // input or output would give, hiding it from the start-up guards.
    if (fd >= 0 && fd <= 2) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      rootError_ = moved >= 0 ? 0 : errno;
      ::close(fd);
      fd = moved;
    }
    rootFd_ = core::os::UniqueFd(fd);
  }
  return rootFd_.get();
}

ns_inode LocalProcReads::NetNamespace(ns_pid pid) {
  int root = Root();
  if (root < 0) return 0;
  struct stat st {};
  if (::fstatat(root, PidName(pid, "/ns/net").text, &st, 0) != 0) return 0;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
  return static_cast<ns_inode>(st.st_ino);
}

std::vector<PidNamespace> LocalProcReads::Namespaces() {
  std::vector<PidNamespace> out;
  OpenedFile dir = OpenAt(Root(), ".", kOpenFlags | O_DIRECTORY);
  if (!dir.fd.valid()) return out;
  core::Result<core::os::Directory> d = core::os::Directory::FromFd(std::move(dir.fd), root_);
  if (!d.ok()) return out;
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
    out.push_back({pid, NetNamespace(pid)});
  }
  return out;
}

int LocalProcReads::SocketLinks(ns_pid pid, std::vector<std::string>& out) {
  out.clear();
  OpenedFile dir = OpenAt(Root(), PidName(pid, "/fd").text, kOpenFlags | O_DIRECTORY);
  if (!dir.fd.valid()) return dir.error;
  return internal::forEachLinkAt(std::move(dir.fd), core::os::PidPath(pid, "/fd/"),
                                 [&out](const std::string& target) {
                                   if (internal::IsSocketLink(target)) out.push_back(target);
                                 });
}

int LocalProcReads::Hostname(ns_pid pid, std::optional<std::string>& out) {
  return ReadHostname(Root(), PidName(pid, "/environ").text, out);
}

OpenedFile LocalProcReads::Open(ns_pid pid, ProcFile file) {
  return OpenAt(Root(), PidName(pid, kFileNames[static_cast<size_t>(file)]).text);
}

OpenedFile LocalProcReads::OpenOwn(ProcFile file) {
  const char* name = kOwnNames[static_cast<size_t>(file)];
  if (name == nullptr) {
    OpenedFile out;
    out.error = EINVAL;
    return out;
  }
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
  if (!file.fd.valid() || core::os::ReadAll(file.fd.get(), "stat", &text).failed()) {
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

PidReads Gone() {
  PidReads out;
  out.hostnameError = ENOENT;
  for (OpenedFile& f : out.files) f.error = ENOENT;
  out.linksError = ENOENT;
  return out;
}

}  // namespace

PidReads LocalProcReads::Batch(ns_pid pid, ns_inode skipNamespace) {
  OpenedFile opened = OpenAt(Root(), PidName(pid, "").text, kOpenFlags | O_DIRECTORY);
  if (!opened.fd.valid()) return Gone();
  core::os::UniqueFd dir = std::move(opened.fd);
  if (pidDirFd_ >= 0) {
    if (::dup3(dir.get(), pidDirFd_, O_CLOEXEC) < 0) return Gone();
    dir = core::os::UniqueFd(pidDirFd_);  // closed at the batch's end
  }
  const int d = dir.get();
  const std::optional<uint64_t> started = StartTime(d);
  if (!started) return Gone();

  PidReads out;
  struct stat st {};
  if (::fstatat(d, "ns/net", &st, 0) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    out.netNamespace = static_cast<ns_inode>(st.st_ino);
  }
  if (skipNamespace == 0 || out.netNamespace != skipNamespace) {
    out.hostnameError = HostnameAt(d, out.hostname);
    for (size_t i = 0; i < kProcFiles; ++i)
      out.files[i] = OpenAt(d, kFileNames[i] + 1);  // relative: no "/"
  }
  OpenedFile fds = OpenAt(d, "fd", kOpenFlags | O_DIRECTORY);
  out.linksError = fds.error;
  if (fds.fd.valid()) {
    out.linksError = internal::forEachLinkAt(std::move(fds.fd), core::os::PidPath(pid, "/fd/"),
                                             [&out](const std::string& target) {
                                               if (internal::IsSocketLink(target)) {
                                                 out.socketLinks.push_back(target);
                                               }
                                             });
  }
  // Still the process it began with: a process that ended meanwhile fails
  // its reads below its old directory, and a changed start time is another.
  if (StartTime(d) != started) return Gone();
  return out;
}

namespace {
ProcReads* current = nullptr;
}  // namespace

ProcReads& procReads() {
  if (current) return *current;
  static LocalProcReads* local = new LocalProcReads();
  return *local;
}

void setProcReads(ProcReads* reads) { current = reads; }

void forEachSocketLink(ns_pid pid, const std::function<void(const std::string&)>& visit) {
  std::vector<std::string> links;
  if (int err = procReads().SocketLinks(pid, links); err != 0) {
    if (procReads().Silent()) return;
    std::string dir = core::os::PidPath(pid, "/fd/");
    logging::Warnln("Error opening ", dir, ":", core::os::PathError("open", dir, err));
    return;
  }
  for (const std::string& link : links) visit(link);
}

}  // namespace sys::ps
