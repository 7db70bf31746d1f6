#include "du-zave/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <gtest/gtest.h>

#include "du-zave/self_check.h"
#include "sys/privileged/filter.h"
#include "sys/ps/sock_diag.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace du_zave {
namespace {

using sys::privileged::loadReaderFilter;
using sys::privileged::recordRefusalsIn;
using sys::privileged::RefusedCalls;

// 0 for success, otherwise the error's code.
int ErrorCode(const core::MaybeError& err) { return err.ok() ? 0 : err.error().code(); }

// What the child needs from the parent: a process of another user (root)
// holding a listening socket, a directory the child may write into, and a
// file handle taken before the child drops its privileges.
struct Fixture {
  pid_t target = 0;   // root, sleeping, holds `listener`
  pid_t peer = 0;     // the child's own user, sleeping
  int listener = -1;  // TCP, 127.0.0.1, listening
  uint16_t port = 0;
  // Identifies the listener both in the rows of the diagnostics dump and in the text of its
  // descriptor link.
  ino_t listenerInode = 0;
  std::string dir;         // mode 0777
  std::string appendable;  // mode 0666, in dir
  std::array<unsigned char, sizeof(file_handle) + MAX_HANDLE_SZ> handle{};
};

// The argument is evaluated before errno is read, so the value belongs to the call made inside the
// argument. Clean-up that could change errno has to come afterwards.
int Errno(bool ok) { return ok ? 0 : errno; }

// The host view's own socket-diagnostics dump, so that the filter is held to
// the calls that reader makes; 0 when the target's listener is among the rows.
int DumpFindsListener(const Fixture& fx) {
  std::vector<sys::ps::DiagRow> rows;
  if (int err = ErrorCode(sys::ps::dumpListeners(rows)); err != 0) return err;
  for (const auto& row : rows) {
    if (row.inode == fx.listenerInode) return 0;
  }
  return ENOENT;
}

int ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // Taken before close, which may overwrite errno. An empty read becomes ENODATA, so that 0 means
  // at least one byte really arrived.
  int e = n < 0 ? errno : (n == 0 ? ENODATA : 0);
  ::close(fd);
  return e;
}

// An outcome is 0 for success or an errno value, so one int carries both the result and the reason
// for a refusal.
struct Case {
  const char* name;
  int (*run)(const Fixture&);
  int unconfined;  // the outcome without the filter (privileges already dropped)
  int confined;    // and with it
};

// The cases run in this order in a single child, so what one leaves behind (an open descriptor, a
// lock, a written byte) is there for the next ones.
const Case kCases[] = {
    // The capabilities still read every file: seccomp cannot tell reads apart.
    {"read /etc/shadow", [](const Fixture&) { return ReadAll("/etc/shadow"); }, 0, 0},
    {"another user's descriptor link",
     [](const Fixture& fx) {
       char link[64];
       std::string path =
           "/proc/" + std::to_string(fx.target) + "/fd/" + std::to_string(fx.listener);
       // readlink adds no terminator, so one byte of the buffer is held back for it.
       ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
       if (n < 0) return errno;
       link[n] = '\0';
       return std::string(link) == "socket:[" + std::to_string(fx.listenerInode) + "]" ? 0 : EBADF;
     },
     0, 0},
    {"another user's environment",
     [](const Fixture& fx) { return ReadAll("/proc/" + std::to_string(fx.target) + "/environ"); },
     0, 0},
    {"socket-diagnostics dump", DumpFindsListener, 0, 0},
    {"100 MB allocation",
     [](const Fixture&) {
       auto* p = static_cast<char*>(std::malloc(100u << 20));
       // Writing every byte makes the kernel supply the pages rather than only reserve addresses.
       // The first and last bytes are then both 1, and their sum of 2 shows that the whole range
       // is usable.
       if (!p) return ENOMEM;
       std::memset(p, 1, 100u << 20);
       int sum = p[0] + p[(100u << 20) - 1];
       std::free(p);
       return sum == 2 ? 0 : EFAULT;
     },
     0, 0},
    {"stdout and stderr",
     [](const Fixture&) { return Errno(::write(1, "out", 3) == 3 && ::write(2, "err", 3) == 3); },
     0, 0},
    {"create a file",
     [](const Fixture& fx) {
       int fd = ::open((fx.dir + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       if (fd >= 0) ::close(fd);
       return Errno(fd >= 0);
     },
     0, EACCES},
    {"append to a file",
     [](const Fixture& fx) {
       int fd = ::open(fx.appendable.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
       if (fd >= 0) ::close(fd);
       return Errno(fd >= 0);
     },
     0, EACCES},
    {"executable memory",
     [](const Fixture&) {
       void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       if (p != MAP_FAILED) ::munmap(p, 4096);
       return Errno(p != MAP_FAILED);
     },
     0, EACCES},
    // Refused before the path is even looked up.
    {"exec",
     [](const Fixture&) {
       // One empty list serves as both the arguments and the environment.
       char* const argv[] = {nullptr};
       return Errno(::execve("/nonexistent/program", argv, argv) == 0);
     },
     ENOENT, EPERM},
    {"TCP connect",
     [](const Fixture& fx) {
       // With the filter the case ends here, as its expected error is the one for an address
       // family. Without it, connect succeeds although nobody calls accept, because the kernel
       // completes the handshake into the listen backlog.
       int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
       if (fd < 0) return errno;
       sockaddr_in to{};
       to.sin_family = AF_INET;
       to.sin_port = htons(fx.port);
       to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
       int e = Errno(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
       ::close(fd);
       return e;
     },
     0, EAFNOSUPPORT},
    {"ptrace another process",
     [](const Fixture& fx) {
       // Seizing does not stop the target; the tracer's exit detaches.
       return Errno(::ptrace(PTRACE_SEIZE, fx.target, nullptr, nullptr) == 0);
     },
     0, EPERM},
    {"signal another process of the same user",
     [](const Fixture& fx) { return Errno(::kill(fx.peer, 0) == 0); }, 0, EPERM},
    {"fork",
     [](const Fixture&) {
       pid_t pid = ::fork();
       // _exit skips the exit handlers and buffered output that the copy shares with its parent.
       if (pid == 0) ::_exit(0);
       if (pid < 0) return errno;
       ::waitpid(pid, nullptr, 0);
       return 0;
     },
     0, EPERM},
    // Descriptor commands that reach other processes: signals on a
    // descriptor's events, and locks that hold up another's access.
    {"F_SETOWN", [](const Fixture&) { return Errno(::fcntl(1, F_SETOWN, ::getpid()) == 0); }, 0,
     EPERM},
    {"OFD read lock",
     [](const Fixture& fx) {
       int fd = ::open(fx.appendable.c_str(), O_RDONLY | O_CLOEXEC);
       if (fd < 0) return errno;
       // Zeroing matters: the kernel rejects an OFD lock whose l_pid is not 0, and a length of 0
       // covers the file to its end.
       struct flock fl {};
       fl.l_type = F_RDLCK;
       fl.l_whence = SEEK_SET;
       int e = Errno(::fcntl(fd, F_OFD_SETLK, &fl) == 0);
       ::close(fd);
       return e;
     },
     0, EPERM},
    {"open_by_handle_at",
     [](const Fixture& fx) {
       // Any descriptor on the filesystem that holds the file will do here; the handle itself
       // names /etc/passwd.
       int mount = ::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       if (mount < 0) return errno;
       auto* h = reinterpret_cast<file_handle*>(const_cast<unsigned char*>(fx.handle.data()));
       int fd = ::open_by_handle_at(mount, h, O_RDONLY);
       int e = Errno(fd >= 0);
       if (fd >= 0) ::close(fd);
       ::close(mount);
       return e;
     },
     0, EPERM},
};
constexpr size_t kNumCases = sizeof kCases / sizeof kCases[0];

// Becomes `user` keeping only CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH, as
// the agent starts the helper. Returns false when that fails.
bool DropToUser(const passwd& user) {
  // Without this flag, the change from uid 0 to another user would empty the permitted set, and
  // capset could not bring the two capabilities back.
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
  // Groups and gid go before the uid, since changing them needs a capability that is no longer
  // effective once the uid has changed.
  if (::setgroups(0, nullptr) != 0) return false;
  if (::setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0) return false;
  if (::setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0) return false;
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 splits the sets over two 32-bit words. CAP_DAC_READ_SEARCH is 2 and CAP_SYS_PTRACE
  // is 19, so both fall in the first word, as 0x80004, and the second stays zero.
  __user_cap_data_struct data[2]{};
  const uint32_t keep = (1u << CAP_SYS_PTRACE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective = data[0].permitted = data[0].inheritable = keep;
  return ::syscall(SYS_capset, &hdr, data) == 0 && ::getuid() == user.pw_uid;
}

// `outcomes` stays empty unless the complete report arrived; `status` is the raw value from
// waitpid.
struct ChildRun {
  std::vector<int> outcomes;
  std::string out, err;
  int status = -1;
};

// Reads until end of file and then closes `fd`. The end comes only when no process holds the write
// end any more, so the caller must have closed its own copy.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs every case in a child that drops to `user`, with or without the
// filter, and collects its outcomes. The child ends with _exit.
ChildRun RunCases(const Fixture& fx, const passwd& user, bool confine) {
  int report[2], out[2], err[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The exit codes tell the set-up failures apart: 2 for the drop, 3 for prctl, 4 for the filter
    // and 5 for an incomplete report.
    if (!DropToUser(user)) ::_exit(2);
    if (confine) {
      if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(3);
      // The id is asked for after the fork, so it is the child's own and not the parent's.
      if (loadSyscallFilter(::getpid()).failed()) ::_exit(4);
    }
    std::array<int, kNumCases> got{};
    for (size_t i = 0; i < kNumCases; ++i) got[i] = kCases[i].run(fx);
    ssize_t n = ::write(report[1], got.data(), sizeof got);
    ::_exit(n == static_cast<ssize_t>(sizeof got) ? 0 : 5);
  }
  ::close(report[1]);
  ::close(out[1]);
  ::close(err[1]);
  ChildRun run;
  std::string bytes = Drain(report[0]);
  run.out = Drain(out[0]);
  run.err = Drain(err[0]);
  ::waitpid(pid, &run.status, 0);
  // With 17 cases and a 4-byte int a full report is 68 bytes. A child that ended early gives
  // fewer, and its outcomes are dropped rather than misread.
  if (bytes.size() == kNumCases * sizeof(int)) {
    run.outcomes.resize(kNumCases);
    std::memcpy(run.outcomes.data(), bytes.data(), bytes.size());
  }
  return run;
}

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user with capabilities";
    // The result points to storage owned by the C library, which a later lookup may overwrite.
    user_ = ::getpwnam("nobody");
    ASSERT_NE(user_, nullptr);

    fx_.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fx_.listener, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back
    // below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fx_.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fx_.listener, 16), 0);
    ASSERT_EQ(::getsockname(fx_.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    fx_.port = ntohs(addr.sin_port);
    struct stat st {};
    ASSERT_EQ(::fstat(fx_.listener, &st), 0);
    fx_.listenerInode = st.st_ino;

    char tmpl[] = "/tmp/dz-confine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fx_.dir = tmpl;
    // mkdtemp creates the directory with mode 0700, which would keep the child's user from
    // creating files in it.
    ASSERT_EQ(::chmod(tmpl, 0777), 0);
    fx_.appendable = fx_.dir + "/appendable";
    std::ofstream(fx_.appendable) << "x";
    // Set explicitly because the umask narrows the mode of a newly created file.
    ASSERT_EQ(::chmod(fx_.appendable.c_str(), 0666), 0);

    auto* h = reinterpret_cast<file_handle*>(fx_.handle.data());
    // On entry this states the room behind the header; the kernel replaces it with the size of the
    // handle it wrote.
    h->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    ASSERT_EQ(::name_to_handle_at(AT_FDCWD, "/etc/passwd", h, &mountId, 0), 0)
        << std::strerror(errno);

    // Forked after the listener exists, so the target inherits it under the same descriptor
    // number, which the descriptor link case puts into its path. It is also forked before the pipe
    // below, whose write end it would otherwise hold open for good.
    fx_.target = ::fork();
    ASSERT_GE(fx_.target, 0);
    if (fx_.target == 0) {
      for (;;) ::pause();
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    fx_.peer = ::fork();
    ASSERT_GE(fx_.peer, 0);
    if (fx_.peer == 0) {
      if (::setresuid(user_->pw_uid, user_->pw_uid, user_->pw_uid) != 0) ::_exit(1);
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    // Blocks until the peer closes its write end. Without the wait the peer could still be root,
    // and signalling it would fail with EPERM even without the filter.
    ASSERT_EQ(::read(ready[0], &c, 1), 0);  // the peer has become the user
    ::close(ready[0]);
  }

  void TearDown() override {
    for (pid_t pid : {fx_.target, fx_.peer}) {
      // Set-up may have been skipped or stopped halfway. An id of 0 or -1 must not reach kill,
      // where it would mean the whole process group or every process that may be signalled.
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fx_.listener >= 0) ::close(fx_.listener);
    if (!fx_.dir.empty()) {
      ::unlink((fx_.dir + "/new").c_str());
      ::unlink(fx_.appendable.c_str());
      ::rmdir(fx_.dir.c_str());
    }
  }

  void Check(bool confine) {
    ChildRun run = RunCases(fx_, *user_, confine);
    // Checked first, as the outcomes mean nothing when the child failed in its own set-up or was
    // killed by a signal.
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "child status " << run.status << ", stderr: " << run.err;
    ASSERT_EQ(run.outcomes.size(), kNumCases);
    for (size_t i = 0; i < kNumCases; ++i) {
      int want = confine ? kCases[i].confined : kCases[i].unconfined;
      EXPECT_EQ(run.outcomes[i], want)
          << kCases[i].name << ": got " << std::strerror(run.outcomes[i]) << ", want "
          << std::strerror(want);
    }
    // An exact match also shows that no other case printed anything.
    EXPECT_EQ(run.out, "out");
    EXPECT_EQ(run.err, "err");
    ::unlink((fx_.dir + "/new").c_str());
  }

  const passwd* user_ = nullptr;
  Fixture fx_;
};

// Without the filter every case that the filter refuses works (or fails
// for its own reason), so the refusals below are the filter's doing.
TEST_F(ConfineTest, WithoutTheFilterTheCapabilitiesReachEverything) { Check(false); }

// The same table with the other column: the first six cases must still give 0, and each later one
// the error that the filter returns for it.
TEST_F(ConfineTest, FilterKeepsTheReadsAndRefusesTheRest) { Check(true); }

// What a child under one of the filters saw; on a shared page, since the
// reader's filter refuses writing.
struct FilterRun {
  RefusedCalls refused;  // where the child's handler records
  int loaded = -1;       // 0 once the filter was loaded
  int fstat = -1, newfstatat = -1, statx = -1, fdopendir = -1, readdir = -1;
  int getcpu = -1, clone3 = -1;
};

int Raw(long rc) { return rc < 0 ? errno : 0; }

enum class Which { kSingle, kParser, kReader };

// Loads one filter in a child and makes, under it, the stat family's calls
// raw (as every C library may make them), the C library's fdopendir (which
// glibc 2.41 does with fstat), a call no filter names and one refused with
// ENOSYS by design.
void RunUnder(Which which, FilterRun* run) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dirFd = ::openat(procFd, "self/fd", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (procFd < 0 || dirFd < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(2);
    recordRefusalsIn(&run->refused);
    core::MaybeError err = which == Which::kSingle ? loadSyscallFilter(::getpid())
                           : which == Which::kParser
                               ? loadParserFilter(::getpid())
                               : loadReaderFilter(::getpid(), procFd, procFd + 1);
    run->loaded = err.failed() ? EINVAL : 0;
    if (err.failed()) ::_exit(3);
    struct stat st {};
    struct statx stx {};
    run->fstat = Raw(::syscall(SYS_fstat, procFd, &st));
    run->newfstatat = Raw(::syscall(SYS_newfstatat, procFd, "self", &st, 0));
    run->statx = Raw(::syscall(SYS_statx, procFd, "self", 0, STATX_BASIC_STATS, &stx));
    DIR* dir = ::fdopendir(dirFd);
    run->fdopendir = dir != nullptr ? 0 : errno;
    errno = 0;
    run->readdir = dir != nullptr && ::readdir(dir) != nullptr ? 0 : errno;
    unsigned cpu = 0;
    run->getcpu = Raw(::syscall(SYS_getcpu, &cpu, nullptr, nullptr));
    run->clone3 = Raw(::syscall(SYS_clone3, nullptr, 0));
    // Past the sanitizers' exit hooks (a leak check needs calls no filter
    // allows), which _exit runs.
    ::syscall(SYS_exit_group, 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(RefusedCallsTest, EveryFilterAllowsTheStatFamilyAndNamesWhatItRefuses) {
  for (auto [which, name] :
       {std::pair{Which::kSingle, "one process"}, std::pair{Which::kParser, "split helper"},
        std::pair{Which::kReader, "process reader"}}) {
    SCOPED_TRACE(name);
    void* page = ::mmap(nullptr, sizeof(FilterRun), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* run = new (page) FilterRun();
    RunUnder(which, run);
    EXPECT_EQ(run->loaded, 0);
    EXPECT_EQ(run->fstat, 0) << std::strerror(run->fstat);
    EXPECT_EQ(run->newfstatat, 0) << std::strerror(run->newfstatat);
    EXPECT_EQ(run->statx, 0) << std::strerror(run->statx);
    EXPECT_EQ(run->fdopendir, 0) << std::strerror(run->fdopendir);
    // The split helper lists no directory: the reader does.
    EXPECT_EQ(run->readdir, which == Which::kParser ? EACCES : 0) << std::strerror(run->readdir);
    // Both fail as the filter's error always did; only the unnamed one is
    // recorded (without the filter clone3 with no arguments is EINVAL).
    EXPECT_EQ(run->getcpu, ENOSYS);
    EXPECT_EQ(run->clone3, ENOSYS);
    EXPECT_EQ(run->refused.Calls(), std::vector<int>{SYS_getcpu});
    EXPECT_EQ(describeRefusals(run->refused.Calls(), {}), "helper: getcpu");
    ::munmap(page, sizeof(FilterRun));
  }
}

TEST(RefusedCallsTest, RecordsEachCallOnceAndCountsWhatDoesNotFit) {
  RefusedCalls table;
  std::vector<int> want;
  for (int nr = 0; nr < 40; ++nr) {
    table.Record(nr);
    table.Record(nr);
    if (nr < 32) want.push_back(nr);
  }
  EXPECT_EQ(table.Calls(), want);
  EXPECT_EQ(table.overflow(), 16u);  // 8 calls that found no slot, twice each
  EXPECT_EQ(describeRefusals({SYS_fstat}, {SYS_fstat, SYS_statx}),
            "helper: fstat; process reader: fstat, statx");
}

}  // namespace
}  // namespace du_zave
