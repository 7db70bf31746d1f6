#include "sys/privileged/split.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "core/os/path_error.h"
#include "sys/privileged/asan_build.h"
#include "sys/privileged/environment.h"
#include "sys/privileged/filter.h"
#include "sys/privileged/protocol.h"
#include "sys/privileged/server.h"

namespace sys::privileged {
namespace {

SplitState state;
// The reader's refused calls, on a page both processes map: the reader
// records into it, the helper only reads it, to name them in its log.
const RefusedCalls* readerTable = nullptr;

std::string Step(const char* what, int err) {
  return std::string(what) + ": " + core::os::ErrnoText(err);
}

// The most descriptor numbers walked when neither close_range nor
// /proc/self/fd is there, whatever the limit says.
constexpr rlim_t kMaxWalkedFds = 1 << 20;

// Closes every descriptor from `lowest` to `highest`; 0 or the errno of
// the listing of /proc/self/fd that the fallback could not make.
int CloseRange(unsigned lowest, unsigned highest) {
  if (lowest > highest) return 0;
  if (::syscall(SYS_close_range, lowest, highest, 0) == 0) return 0;
  if (highest == ~0u) return internal::CloseFromByListing(static_cast<int>(lowest));
  for (unsigned fd = lowest; fd <= highest && fd < kMaxWalkedFds; ++fd) {
    ::close(static_cast<int>(fd));
  }
  return 0;
}

#ifndef DZ_ASAN_BUILD

constexpr uint32_t kReaderCaps = (1u << CAP_SYS_PTRACE) | (1u << CAP_DAC_READ_SEARCH);

// Sets all three capability sets to `keep` (of the permitted set) and
// clears the ambient set.
bool SetCapabilities(uint32_t keep) {
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return false;
  }
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  const uint32_t have = data[0].permitted & keep;
  data[0] = {have, have, 0};
  data[1] = {0, 0, 0};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// Closes every descriptor but `a` and `b`.
void CloseAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  if (a > 0) CloseRange(0, static_cast<unsigned>(a) - 1);
  CloseRange(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1);
  (void)CloseRange(static_cast<unsigned>(b) + 1, ~0u);  // closed by number without a listing
}

[[noreturn]] void RunReader(pid_t parent, int sock, int procFd, RefusedCalls* refused) {
  // Dies with the helper; one that is gone already ends the reader now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent) ::_exit(0);
  // No way to the agent or the log, and no secret of the environment.
  CloseAllBut(sock, procFd);
  // Where each batch puts its process's directory: the number after the
  // /proc descriptor, as the filter wants it, the socket moved off it.
  const int pidDirFd = procFd + 1;
  if (sock == pidDirFd) {
    int moved = ::fcntl(sock, F_DUPFD_CLOEXEC, pidDirFd + 1);
    if (moved < 0) ::_exit(1);
    ::close(sock);
    sock = moved;
  }
  wipeAwsEnvironment();
  recordRefusalsIn(refused);
  int32_t failed = 0;
  if (!SetCapabilities(kReaderCaps)) failed |= kReaderCapabilities;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= kReaderDumpable;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    failed |= kReaderNoNewPrivs | kReaderFilter;
  } else if (loadReaderFilter(::getpid(), procFd, pidDirFd).failed()) {
    failed |= kReaderFilter;
  }
  sys::reader::PacketHeader hello{0, 1, 0, failed};
  if (::send(sock, &hello, sizeof hello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hello)) {
    ::_exit(1);
  }
  sys::reader::Server server(sock, procFd, pidDirFd);
  ::_exit(server.Run() == 0 ? 0 : 1);
}

// Moves `fd` above the standard descriptors, so that a closed standard
// input or output stays closed for the guards to find.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

#endif  // DZ_ASAN_BUILD

}  // namespace

namespace internal {

int CloseFromByListing(int lowest) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    const int err = errno;
    rlimit limit{};
    rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : kMaxWalkedFds;
    end = std::min(end, kMaxWalkedFds);
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd < end; ++fd) ::close(static_cast<int>(fd));
    return err;
  }
  // Listed first, closed after: closing while the listing goes on could
  // skip entries.
  const int own = ::dirfd(dir);
  std::vector<int> open;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd >= lowest && fd != own) {
      open.push_back(static_cast<int>(fd));
    }
  }
  ::closedir(dir);
  for (int fd : open) ::close(fd);
  return 0;
}

}  // namespace internal

void HardenAtStart() {
  // First: from here on only a process with cap_sys_ptrace can attach. Up
  // to here the permitted capabilities, which a process of the same user
  // without them lacks, kept it out.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    state.failures.push_back(Step("PR_SET_DUMPABLE", errno));
  }
  // No descriptor of the agent's (a socket, a file) stays reachable.
  if (int err = CloseRange(3, ~0u); err != 0) {
    state.failures.push_back(Step("closing the inherited descriptors: /proc/self/fd", err));
  }
}

int SplitAtStart() {
#ifdef DZ_ASAN_BUILD
  return -1;
#else
  int procFd = AboveStandard(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (procFd < 0) {
    state.failures.push_back(Step("the process reader: open /proc", errno));
    return -1;
  }
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
    sv[0] = AboveStandard(sv[0]);
    sv[1] = AboveStandard(sv[1]);
  }
  if (sv[0] < 0 || sv[1] < 0) {
    state.failures.push_back(Step("the process reader: socketpair", errno));
    for (int fd : sv) {
      if (fd >= 0) ::close(fd);
    }
    ::close(procFd);
    return -1;
  }
  // Without the page the reader records into its own memory, unread.
  RefusedCalls* refused = nullptr;
  void* page = ::mmap(nullptr, sizeof(RefusedCalls), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  const int mapError = errno;
  if (page != MAP_FAILED) refused = new (page) RefusedCalls();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    state.failures.push_back(Step("the process reader: fork", errno));
    ::close(sv[0]);
    ::close(sv[1]);
    ::close(procFd);
    if (refused != nullptr) ::munmap(page, sizeof(RefusedCalls));
    return -1;
  }
  if (pid == 0) {
    ::close(sv[0]);
    RunReader(parent, sv[1], procFd, refused);
  }
  ::close(sv[1]);
  ::close(procFd);
  if (refused != nullptr) {
    ::mprotect(page, sizeof(RefusedCalls), PROT_READ);
    readerTable = refused;
  } else {
    state.failures.push_back(Step("the process reader: its page of refused calls", mapError));
  }
  state.split = true;
  state.reader = pid;
  // From here on the helper holds no capability and cannot gain one.
  if (!SetCapabilities(0)) state.failures.push_back(Step("dropping the capabilities", errno));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    state.failures.push_back(Step("PR_SET_NO_NEW_PRIVS", errno));
  }
  return sv[0];
#endif
}

const SplitState& splitState() { return state; }

const RefusedCalls* readerRefusals() { return readerTable; }

}  // namespace sys::privileged
