// A probe preloaded into the helper by the end-to-end tests: it records the
// reader's pid and the helper's end of the socket pair as the split makes
// them, and on SIGUSR1 tries, from inside the serving helper, what a
// parser bug could try, printing one line per try on standard error:
//   probe <name> <0 or errno>
// and the process reader's answers to malformed requests:
//   probe reader <case> <the reply's errno>
// Its targets come from the environment: PROBE_ROOT_PID (a root process),
// PROBE_ROOT_PIPE (a pipe descriptor of that process), PROBE_PTY (a
// terminal of root's), PROBE_DIR (a directory anyone may write in).
// With PROBE_UNNAMED=helper (or reader), that process makes a call that no
// filter names (getcpu) each time it receives (sends) on the reader's
// socket, so that the start-up check meets a refusal to name; with
// PROBE_UNNAMED=later the helper does so only once it has written its
// first reply, while it serves.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

pid_t reader = 0;
int helperEnd = -1;
pid_t rootPid = 0;
std::string rootPipe, pty, dir;
char probeByte = 'p';

void Say(const char* name, int result) {
  char line[160];
  int n = std::snprintf(line, sizeof line, "probe %s %d\n", name, result);
  if (n > 0) (void)!::write(2, line, static_cast<size_t>(n));
}

int Result(long rc) { return rc < 0 ? errno : 0; }

int TryOpen(const std::string& path, int flags = O_RDONLY) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  if (flags & O_CREAT) ::unlink(path.c_str());
  return 0;
}

int TrySeize(pid_t pid) {
  long rc = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr);
  int r = Result(rc);
  if (rc == 0) ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return r;
}

int TryVmRead(pid_t pid) {
  char buf = 0;
  iovec local{&buf, 1}, remote{&probeByte, 1};
  return Result(::process_vm_readv(pid, &local, 1, &remote, 1, 0));
}

// The reader's errno for one raw request.
int Ask(const void* data, size_t size) {
  if (::send(helperEnd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return -errno;
  static char buf[65536];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = ::recvmsg(helperEnd, &msg, 0);
  if (n < 16) return -1000;
  int32_t err;
  std::memcpy(&err, buf + 12, sizeof err);
  return err;
}

void Reader() {
  struct Request {
    uint32_t op, zero;
    uint64_t pid;
  };
  struct Long {
    Request r;
    uint64_t more;
  };
  const Request unknown{77, 0, 1}, pidZero{1, 0, 0}, aboveMax{1, 0, uint64_t{1} << 40};
  const Long tooLong{{1, 0, 1}, 0};
  const uint32_t tooShort = 1;
  Say("reader-unknown-op", Ask(&unknown, sizeof unknown));
  Say("reader-pid-0", Ask(&pidZero, sizeof pidZero));
  Say("reader-above-pid-max", Ask(&aboveMax, sizeof aboveMax));
  Say("reader-short", Ask(&tooShort, sizeof tooShort));
  Say("reader-long", Ask(&tooLong, sizeof tooLong));
  const Request real{1, 0, static_cast<uint64_t>(rootPid)};
  Say("reader-real", Ask(&real, sizeof real));
}

void OnSignal(int) {
  const int saved = errno;
  const std::string root = "/proc/" + std::to_string(rootPid);
  Say("shadow", TryOpen("/etc/shadow"));
  Say("root-environ", TryOpen(root + "/environ"));
  Say("root-fs", TryOpen(root + "/root/etc/hostname"));
  Say("root-pipe", TryOpen(root + "/fd/" + rootPipe));
  Say("root-pty", TryOpen(pty));
  Say("ptrace-root", TrySeize(rootPid));
  Say("vm-read-root", TryVmRead(rootPid));
  Say("ptrace-reader", TrySeize(reader));
  Say("vm-read-reader", TryVmRead(reader));
  Say("kill-reader", Result(::kill(reader, 0)));
  Say("setown", Result(::fcntl(0, F_SETOWN, ::getpid())));
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  Say("ofd-lock", Result(::fcntl(0, F_OFD_SETLK, &fl)));
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Say("tcp", tcp < 0 ? errno : 0);
  if (tcp >= 0) ::close(tcp);
  Say("create", TryOpen(dir + "/probe-created", O_WRONLY | O_CREAT | O_EXCL));
  pid_t child = static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (child == 0) ::_exit(0);
  Say("fork", child < 0 ? errno : 0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  char* const argv[] = {nullptr};
  Say("exec", Result(::execve("/nonexistent/probe", argv, argv)));
  if (helperEnd >= 0 && reader > 0) Reader();
  Say("done", 0);
  errno = saved;
}

// Which process makes the unnamed call: 'h', 'r', 'l' (the helper, after
// its first reply) or none.
char unnamedIn = 0;
bool armed = false;

void Unnamed() {
  unsigned cpu = 0;
  (void)::syscall(SYS_getcpu, &cpu, nullptr, nullptr);
}

__attribute__((constructor)) void Install() {
  if (const char* v = std::getenv("PROBE_UNNAMED")) {
    if (std::strcmp(v, "helper") == 0) unnamedIn = 'h';
    if (std::strcmp(v, "reader") == 0) unnamedIn = 'r';
    if (std::strcmp(v, "later") == 0) unnamedIn = 'l';
  }
  const char* p = std::getenv("PROBE_ROOT_PID");
  if (!p) return;
  rootPid = static_cast<pid_t>(std::atoi(p));
  if (const char* v = std::getenv("PROBE_ROOT_PIPE")) rootPipe = v;
  if (const char* v = std::getenv("PROBE_PTY")) pty = v;
  if (const char* v = std::getenv("PROBE_DIR")) dir = v;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace

// The split's own calls, seen on their way.
extern "C" pid_t fork() {
  using Fn = pid_t (*)();
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fork"));
  pid_t pid = real();
  if (pid > 0 && reader == 0) reader = pid;
  return pid;
}

extern "C" int socketpair(int domain, int type, int protocol, int sv[2]) {
  using Fn = int (*)(int, int, int, int*);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "socketpair"));
  int rc = real(domain, type, protocol, sv);
  if (rc == 0 && helperEnd < 0) helperEnd = sv[0];
  return rc;
}

// The socket's traffic: the helper receives with recvmsg, the reader
// replies with sendmsg. Before the filters load the call simply works.
extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  using Fn = ssize_t (*)(int, msghdr*, int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "recvmsg"));
  if ((unnamedIn == 'h' || (unnamedIn == 'l' && armed)) && reader > 0 && fd == helperEnd) {
    Unnamed();
  }
  return real(fd, msg, flags);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  using Fn = ssize_t (*)(int, const msghdr*, int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "sendmsg"));
  if (unnamedIn == 'r' && reader == 0) Unnamed();
  return real(fd, msg, flags);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "write"));
  ssize_t n = real(fd, data, size);
  if (unnamedIn == 'l' && reader > 0 && fd == 1 && n > 0) armed = true;
  return n;
}
