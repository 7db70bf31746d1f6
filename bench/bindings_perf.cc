// Cost of a process-bindings request, measured through the helper's real
// protocol (the agent's tools in tools/), against two floors and two peers:
// the /proc floor (a minimal program reading the same socket tables and the
// target's descriptor links), the dump floor (the socket-diagnostics dump of
// the listening sockets and the same links), `ss -Htlnp` and lsof for one
// process.
//
//   bindings_perf [--helper PATH] [--baseline PATH] [--user USER] [--reps N] [--quick]
//                 [--show-log] [--only N F] [--no-grid] [--no-busy] [--no-handover]
//                 [--no-node]
//
// --baseline names a second helper (another build) that answers the same
// requests of the grid, the busy host, the hand-over and the container node
// in turn with the first, for the base_ms and h/base columns.
//
// Runs as root. It re-executes itself inside fresh pid and network
// namespaces (so that process 1's network namespace can be examined and the
// helper's namespace support is on, as on a normal host, and no other
// sockets of the machine are counted), and starts the helper as USER owning
// a mode-0500 copy, with the ambient capabilities the agent gives it.
//
// - The listener grid: N listening sockets on 127.x.y.z addresses spread
//   over holder processes, and a target process with F descriptors
//   (min(F, 64) of them listening sockets counted in N, the rest unbound TCP
//   sockets, which no table lists).
// - The busy host: 100 listeners and C connection sockets (C/2 loopback
//   connections with both ends held, spread over several 127.x addresses),
//   target F = 10 and 1,000.
// - The namespace hand-over: 200 processes in 20 network namespaces while
//   the host holds 10k sockets.
// - The container node: K containers of M processes (K x M = 1 x 1, 20 x 10,
//   50 x 20), each container a network namespace whose processes carry one
//   HOSTNAME of 12 hex digits, C = 0, 20,000 or 50,000 connection sockets in
//   the target's namespace and C in a second container's; the target
//   listens on 0.0.0.0:8080 and [::]:8081, and in the IPv4-only row
//   (50 x 20, C = 0) on 0.0.0.0:8080 alone, its namespace holding no IPv6
//   socket at all. Beside the helper: the floor (a
//   minimal reader of exactly what an exact answer must read: every
//   process's namespace identity, every containerised process's environment
//   and control-group file, the target's descriptor links and the listening
//   rows of its namespace's two tables), answered on a pipe by a process of
//   its own so that it pays a round trip as the helper does, and a host
//   process's request in the same run. The CPU time of both is printed too,
//   and with --baseline that helper's time for the same requests.
//
// This is a measurement, not a test: it prints tables, then the targets met
// or not, and exits 0 unless the set-up fails or a reply is wrong.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/os/path_error.h"
#include "du-zave/requests/requests.h"
#include "tools/spawn.h"
#include "valuestream/io.h"
#include "valuestream/reader.h"
#include "valuestream/writer.h"

#ifndef BD_HELPER
#define BD_HELPER ""
#endif

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bindings_perf: %s: %s\n", what.c_str(), core::os::ErrnoText(errno).c_str());
  std::exit(2);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- Processes ----

std::string FarmAddr(size_t i) {
  size_t host = i / 32 + 1;
  return "127.2." + std::to_string(host >> 8) + "." + std::to_string(host & 255);
}
uint16_t FarmPort(size_t i) { return static_cast<uint16_t>(20000 + i % 32); }

sockaddr_in Addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) Die("address " + ip);
  return a;
}

int Listen(const std::string& ip, uint16_t port, int backlog = 1) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) Die("socket");
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Addr(ip, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    Die("bind " + ip + ":" + std::to_string(port));
  if (::listen(s, backlog) != 0) Die("listen");
  return s;
}

// The soft limit up to the hard one, and the hard one up to nr_open where
// the process may raise it (CAP_SYS_RESOURCE).
void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) Die("getrlimit");
  rlimit want{};
  std::ifstream("/proc/sys/fs/nr_open") >> want.rlim_max;
  want.rlim_cur = want.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) Die("setrlimit");
  if (rl.rlim_cur < 10100) {
    errno = EMFILE;
    Die("the descriptor limit stays below 10100");
  }
}

// Connection pairs of one holder: servers on 127.3.HOLDER.K:30000, 2,000
// connections each, clients from 127.0.0.1; the servers are closed once
// every connection is accepted, so that only the connections stay.
void Connect(size_t holder, size_t pairs) {
  constexpr size_t kPerServer = 2000;
  for (size_t done = 0, k = 1; done < pairs; ++k) {
    std::string ip = "127.3." + std::to_string(holder) + "." + std::to_string(k);
    int server = Listen(ip, 30000, 4096);
    sockaddr_in to = Addr(ip, 30000);
    size_t here = std::min(kPerServer, pairs - done);
    for (size_t i = 0; i < here; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0) Die("socket");
      if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect " + ip);
      if (::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) < 0) Die("accept");
    }
    ::close(server);
    done += here;
  }
}

// An IPv6 listener on [::]:`port`.
void Listen6Any(uint16_t port) {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) Die("socket");
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind [::]");
  if (::listen(s, 1) != 0) Die("listen");
}

// --hold FIRST COUNT PLAIN ANYPORT PAIRS HOLDER V6PORT: listen on farm
// addresses FIRST..FIRST+COUNT (or on 0.0.0.0:ANYPORT when ANYPORT > 0, and
// on [::]:V6PORT when V6PORT > 0), open PLAIN unbound sockets and PAIRS
// loopback connections (addresses by HOLDER), say "R" on descriptor 3 and
// wait to be killed.
int Hold(char** argv) {
  size_t first = std::stoul(argv[0]), count = std::stoul(argv[1]), plain = std::stoul(argv[2]);
  int anyport = std::stoi(argv[3]);
  size_t pairs = std::stoul(argv[4]), holder = std::stoul(argv[5]);
  int v6port = std::stoi(argv[6]);
  RaiseFileLimit();
  if (anyport > 0 || v6port > 0) {
    if (anyport > 0) Listen("0.0.0.0", static_cast<uint16_t>(anyport));
    if (v6port > 0) Listen6Any(static_cast<uint16_t>(v6port));
  } else {
    for (size_t i = first; i < first + count; ++i) Listen(FarmAddr(i), FarmPort(i));
  }
  for (size_t i = 0; i < plain; ++i) {
    if (::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) < 0) Die("socket");
  }
  if (pairs > 0) Connect(holder, pairs);
  if (::write(3, "R", 1) != 1) Die("ready");
  ::close(3);
  for (;;) ::pause();
}

std::string g_self;           // this program, for the holders
bool g_helperStderr = false;  // --show-log: the helper's log lines on standard error

struct Holder {
  pid_t pid = -1;
};

struct HoldSpec {
  size_t first = 0, count = 0, plain = 0;
  int anyport = 0;
  size_t pairs = 0, holder = 0;
  int v6port = 0;
};

// Starts a holder; `prepare` runs in the child before exec (namespaces).
Holder StartHolder(const HoldSpec& h, const std::vector<std::string>& env,
                   const std::function<void()>& prepare = nullptr) {
  int ready[2];
  if (::pipe(ready) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (prepare) prepare();
    ::dup2(ready[1], 3);
    std::vector<std::string> args = {g_self,
                                     "--hold",
                                     std::to_string(h.first),
                                     std::to_string(h.count),
                                     std::to_string(h.plain),
                                     std::to_string(h.anyport),
                                     std::to_string(h.pairs),
                                     std::to_string(h.holder),
                                     std::to_string(h.v6port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(g_self.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(ready[1]);
  char c;
  if (::read(ready[0], &c, 1) != 1) Die("holder did not start");
  ::close(ready[0]);
  return {pid};
}

Holder StartHolder(size_t first, size_t count, size_t plain) {
  HoldSpec h;
  h.first = first;
  h.count = count;
  h.plain = plain;
  return StartHolder(h, {});
}

void Stop(std::vector<Holder>& hs) {
  for (auto& h : hs) ::kill(h.pid, SIGKILL);
  for (auto& h : hs) ::waitpid(h.pid, nullptr, 0);
  hs.clear();
}

// Runs a command with output to /dev/null; its wall time.
double TimeCommand(const std::vector<std::string>& args) {
  double t0 = Now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto a : args) argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return Now() - t0;
}

// The CPU time (user and system) process `pid` has used, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  char path[64], buf[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // After the name, which ends in the last ')': the state is field 3,
  // utime and stime are fields 14 and 15.
  const char* rest = std::strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  if (!rest || std::sscanf(rest + 2, "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu",
                           &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- The helper ----

struct Reply {
  std::vector<std::string> bind;
  std::string ns;
};

class Helper {
 public:
  explicit Helper(const tools::PreparedCopy& copy) {
    // The helper writes one INFO line per request; its cost stays in, its
    // text goes to /dev/null unless asked for.
    int saved = -1;
    if (!g_helperStderr) {
      saved = ::dup(2);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(null);
    }
    auto child = tools::SpawnAsOwner(copy, {});
    if (saved >= 0) {
      ::dup2(saved, 2);
      ::close(saved);
    }
    if (child.failed()) {
      std::fprintf(stderr, "bindings_perf: %s\n", child.error().message().c_str());
      std::exit(2);
    }
    child_ = *child;
    to_ = std::make_unique<valuestream::FdSink>(child_.to_child);
    from_ = std::make_unique<tools::DeadlineSource>(child_.from_child, 120);
    enc_ = std::make_unique<valuestream::Encoder>(*to_);
    dec_ = std::make_unique<valuestream::Decoder>(*from_);
  }
  ~Helper() {
    ::close(child_.to_child);
    ::close(child_.from_child);
    ::kill(child_.pid, SIGKILL);
    tools::Wait(child_.pid);
  }
  void Version() { Ask("version"); }
  // One request; its round-trip time in `seconds`.
  Reply Bindings(pid_t pid, bool sort, double* seconds) {
    std::string spec = "bindings:" + std::to_string(pid) + ":1:target:" + (sort ? "true" : "false");
    double t0 = Now();
    nlohmann::json j = Ask(spec);
    *seconds = Now() - t0;
    Reply r;
    r.bind = j["Bind"].get<std::vector<std::string>>();
    r.ns = j["Namespace"].get<std::string>();
    return r;
  }
  // The helper's CPU time so far (user and system), in seconds.
  double CpuSeconds() const { return ProcessCpuSeconds(child_.pid); }
  // Peak resident set (VmHWM) in KiB.
  long PeakKiB() const {
    std::ifstream f("/proc/" + std::to_string(child_.pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  nlohmann::json Ask(const std::string& spec) {
    std::string expect;
    if (core::MaybeError err = du_zave::requests::AppendRequest(*enc_, spec, &expect);
        err.failed()) {
      errno = EIO;
      Die("request " + spec + ": " + err.error().message());
    }
    auto reply = du_zave::requests::ReadReply(*dec_, expect);
    if (reply.failed()) {
      errno = EIO;
      Die("reply to " + spec + ": " + reply.error().message());
    }
    return *reply;
  }

  tools::Child child_;
  std::unique_ptr<valuestream::FdSink> to_;
  std::unique_ptr<tools::DeadlineSource> from_;
  std::unique_ptr<valuestream::Encoder> enc_;
  std::unique_ptr<valuestream::Decoder> dec_;
};

// ---- The floors ----

// Reads a file whole with one reused buffer; returns its size.
size_t Slurp(const std::string& path) {
  static std::vector<char> buf(1 << 18);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

size_t ReadLinks(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  char target[256];
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (::readlinkat(::dirfd(d), e->d_name, target, sizeof target) > 0) ++n;
  }
  ::closedir(d);
  return n;
}

// The listening TCP sockets of this namespace from the socket diagnostics,
// both families, nothing decoded; the bytes received.
size_t Dump() {
  static std::vector<char> buf(1 << 16);
  int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (s < 0) Die("netlink socket");
  size_t total = 0;
  uint32_t seq = 0;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq;
    req.r.sdiag_family = family;
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = 1u << 10;  // TCP_LISTEN
    if (::send(s, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) Die("send");
    for (bool done = false; !done;) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) Die("recv");
      total += static_cast<size_t>(n);
      // Headers copied out of the bytes: no alignment is assumed.
      for (size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
        nlmsghdr h;
        std::memcpy(&h, buf.data() + at, sizeof h);
        if (h.nlmsg_len < sizeof h) break;
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) done = true;
        at += NLMSG_ALIGN(h.nlmsg_len);
      }
    }
  }
  ::close(s);
  return total;
}

std::string Ms(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s * 1e3);
  return b;
}

// ---- One configuration ----

// The second helper of --baseline, or none.
const tools::PreparedCopy* g_baseline = nullptr;

struct Result {
  double helper = 0, baseline = 0, procFloor = 0, dumpFloor = 0, ss = 0, lsof = 0;
  size_t tableBytes = 0, dumpBytes = 0;
  long peakGrowthKiB = 0;
};

// A farm address beyond every grid's, for the warm-up request.
constexpr size_t kWarmUpListener = 60000;

Result Measure(const tools::PreparedCopy& copy, pid_t tpid, size_t listening, size_t F, int reps) {
  Result r;
  {
    Helper h(copy);
    h.Version();
    std::unique_ptr<Helper> other;
    if (g_baseline) {
      other = std::make_unique<Helper>(*g_baseline);
      other->Version();
    }
    {
      // The growth is counted from a helper that has served a request on a
      // process with one listener, both sorted and not: the code and
      // libraries any request touches are in by then.
      std::vector<Holder> small = {StartHolder(kWarmUpListener, 1, 0)};
      double t;
      for (bool sort : {true, false}) {
        if (h.Bindings(small[0].pid, sort, &t).bind.size() != 1) {
          std::fprintf(stderr, "wrong reply to the warm-up request\n");
          std::exit(1);
        }
      }
      Stop(small);
    }
    long base = h.PeakKiB();
    // The helper and the two floors take turns, so that a change of the
    // machine's load during the run falls on all three alike.
    std::vector<double> times, proc, dump, baseTimes;
    for (int i = 0; i <= reps; ++i) {
      double t;
      if (other) {
        Reply b = other->Bindings(tpid, i % 2 == 0, &t);
        if (b.bind.size() != listening) Die("wrong reply from the baseline");
        if (i > 0) baseTimes.push_back(t);
      }
      Reply reply = h.Bindings(tpid, i % 2 == 0, &t);
      if (reply.bind.size() != listening || !reply.ns.empty()) {
        std::fprintf(stderr, "wrong reply: %zu addresses, namespace %s\n", reply.bind.size(),
                     reply.ns.c_str());
        std::exit(1);
      }
      if (i == 0) continue;  // the first one warms up
      times.push_back(t);
      double t0 = Now();
      r.tableBytes = Slurp("/proc/net/tcp") + Slurp("/proc/net/tcp6");
      size_t links = ReadLinks(tpid);
      proc.push_back(Now() - t0);
      t0 = Now();
      r.dumpBytes = Dump();
      links = std::min(links, ReadLinks(tpid));
      dump.push_back(Now() - t0);
      if (links < F) {
        std::fprintf(stderr, "the target holds %zu descriptors, not %zu\n", links, F);
        std::exit(1);
      }
    }
    r.helper = Median(times);
    if (other) r.baseline = Median(baseTimes);
    r.procFloor = Median(proc);
    r.dumpFloor = Median(dump);
    r.peakGrowthKiB = h.PeakKiB() - base;
  }
  std::vector<double> ss, lsof;
  for (int i = 0; i < std::max(3, reps / 4); ++i) {
    ss.push_back(TimeCommand({"ss", "-Htlnp"}));
    lsof.push_back(
        TimeCommand({"lsof", "-nP", "-a", "-p", std::to_string(tpid), "-iTCP", "-sTCP:LISTEN"}));
  }
  r.ss = Median(ss);
  r.lsof = Median(lsof);
  return r;
}

#define BD_HEAD "%8s %7s %10s %10s %6s %10s %6s %10s %6s %9s %9s %7s %9s %9s %9s %9s\n"
#define BD_ROW "%8zu %7zu %10s %10s %6.3f %10s %6.2f %10s %6.3f %9s %9s %7.1f %9zu %9zu %9ld %9zu\n"

void PrintHead(const char* first) {
  std::printf(BD_HEAD, first, "fds", "helper_ms", "procfl_ms", "h/pf", "dumpfl_ms", "h/df",
              "base_ms", "h/base", "ss_ms", "lsof_ms", "lsof/h", "table_KiB", "dump_KiB",
              "peak+KiB", "limit_KiB");
}

void PrintRow(size_t first, size_t F, const Result& r) {
  std::printf(BD_ROW, first, F, Ms(r.helper).c_str(), Ms(r.procFloor).c_str(),
              r.helper / r.procFloor, Ms(r.dumpFloor).c_str(), r.helper / r.dumpFloor,
              Ms(r.baseline).c_str(), r.baseline > 0 ? r.helper / r.baseline : 0.0,
              Ms(r.ss).c_str(), Ms(r.lsof).c_str(), r.lsof / r.helper, r.tableBytes / 1024,
              r.dumpBytes / 1024, r.peakGrowthKiB, (2 * r.dumpBytes) / 1024 + 256);
  std::fflush(stdout);
}

constexpr size_t kPerHolder = 1000;

std::vector<Holder> Farm(size_t count) {
  std::vector<Holder> hs;
  for (size_t i = 0; i < count; i += kPerHolder) {
    hs.push_back(StartHolder(i, std::min(kPerHolder, count - i), 0));
  }
  return hs;
}

// C connection sockets: C/2 pairs, at most 5,000 pairs (10,000 descriptors)
// per holder, which every descriptor limit that allows the grid allows.
std::vector<Holder> Connections(size_t sockets) {
  constexpr size_t kPairsPerHolder = 5000;
  std::vector<Holder> hs;
  size_t pairs = sockets / 2;
  for (size_t done = 0, h = 0; done < pairs; ++h) {
    HoldSpec spec;
    spec.pairs = std::min(kPairsPerHolder, pairs - done);
    spec.holder = h;
    hs.push_back(StartHolder(spec, {}));
    done += spec.pairs;
  }
  return hs;
}

// Brings up the loopback interface of this (fresh) network namespace.
void LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) Die("lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) Die("lo up");
  ::close(s);
}

// ---- The container node ----

// The listening rows of one kernel table, read as an exact answer must:
// in chunks, up to the first row that is no listener (the kernel prints
// listeners first); the bytes read.
size_t ListenersOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static std::vector<char> buf(1 << 14);
  size_t total = 0, filled = 0;
  bool header = true, done = false;
  ssize_t n;
  while (!done && (n = ::read(fd, buf.data() + filled, buf.size() - filled)) > 0) {
    total += static_cast<size_t>(n);
    filled += static_cast<size_t>(n);
    size_t at = 0;
    for (char* lf;
         !done && (lf = static_cast<char*>(std::memchr(buf.data() + at, '\n', filled - at)));) {
      std::string_view line(buf.data() + at, static_cast<size_t>(lf - (buf.data() + at)));
      at = static_cast<size_t>(lf - buf.data()) + 1;
      if (header) {
        header = false;
        continue;
      }
      // The fourth field is the state.
      size_t p = 0;
      for (int field = 0; field < 3; ++field) {
        p = line.find_first_not_of(' ', p);
        p = line.find(' ', p);
      }
      p = line.find_first_not_of(' ', p);
      std::string_view state = line.substr(p, 2);
      done = state != "0A" && state != "07" && state != "03";
    }
    std::memmove(buf.data(), buf.data() + at, filled - at);
    filled -= at;
  }
  ::close(fd);
  return total;
}

// What an exact, uncached answer for the containerised `target` must read:
// every process's namespace identity; every containerised process's
// environment and control-group file (its container's name); the target's
// descriptor links; the listening rows of the target's namespace's tables.
void NodeFloor(pid_t target) {
  struct stat own {};
  if (::stat("/proc/self/ns/net", &own) != 0) Die("stat own namespace");
  DIR* d = ::opendir("/proc");
  if (!d) Die("opendir /proc");
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    struct stat ns {};
    if (::stat((dir + "/ns/net").c_str(), &ns) != 0 || ns.st_ino == own.st_ino) continue;
    Slurp(dir + "/environ");
    Slurp(dir + "/cgroup");
  }
  ::closedir(d);
  ReadLinks(target);
  std::string net = "/proc/" + std::to_string(target) + "/net/";
  ListenersOnly(net + "tcp");
  ListenersOnly(net + "tcp6");
}

// The floor in a process of its own that answers a request on a pipe, so
// that it pays a round trip as the helper does.
class FloorServer {
 public:
  FloorServer() {
    int req[2], rep[2];
    if (::pipe(req) != 0 || ::pipe(rep) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) Die("fork");
    if (pid_ == 0) {
      ::close(req[1]);
      ::close(rep[0]);
      pid_t target;
      while (::read(req[0], &target, sizeof target) == sizeof target) {
        NodeFloor(target);
        if (::write(rep[1], "R", 1) != 1) break;
      }
      _exit(0);
    }
    ::close(req[0]);
    ::close(rep[1]);
    to_ = req[1];
    from_ = rep[0];
  }
  ~FloorServer() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  double Ask(pid_t target) {
    double t0 = Now();
    char c;
    if (::write(to_, &target, sizeof target) != sizeof target || ::read(from_, &c, 1) != 1) {
      Die("floor server");
    }
    return Now() - t0;
  }
  double CpuSeconds() const { return ProcessCpuSeconds(pid_); }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

size_t ProcessCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc");
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
  }
  if (d) ::closedir(d);
  return n;
}

// Joins the network namespace of `pid` (in a holder, before its exec) and
// brings its loopback interface up.
void JoinNamespaceOf(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(126);
  ::close(fd);
}

// K containers of M processes, each container a network namespace of its
// own whose processes carry one HOSTNAME of 12 hex digits; process p listens
// on 0.0.0.0:9000+p. The target, the first process of the first container,
// listens on 0.0.0.0:8080 and [::]:8081 (on 0.0.0.0:8080 alone with
// `v4only`) with 10 socket descriptors.
struct Node {
  std::vector<Holder> procs;
  std::vector<pid_t> firsts;  // one process of each container
  std::vector<Holder> conns;
  pid_t target = 0;
  std::string targetName;
  std::vector<std::string> want;  // the target's addresses
};

std::string NodeHostname(size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "%012zx", 0xa0000 + k);
  return name;
}

Node StartNode(size_t K, size_t M, bool v4only) {
  Node n;
  for (size_t k = 0; k < K; ++k) {
    std::string env = "HOSTNAME=" + NodeHostname(k);
    pid_t first = 0;
    for (size_t p = 0; p < M; ++p) {
      std::function<void()> join;
      if (p == 0) {
        join = [] {
          if (::unshare(CLONE_NEWNET) != 0) _exit(126);
          LoopbackUp();
        };
      } else {
        join = [first] { JoinNamespaceOf(first); };
      }
      HoldSpec spec;
      if (k == 0 && p == 0) {
        spec.anyport = 8080;
        spec.v6port = v4only ? 0 : 8081;
        spec.plain = v4only ? 9 : 8;
      } else {
        spec.anyport = static_cast<int>(9000 + p);
      }
      n.procs.push_back(StartHolder(spec, {env}, join));
      if (p == 0) first = n.procs.back().pid;
    }
    n.firsts.push_back(first);
  }
  n.target = n.firsts[0];
  n.targetName = "HN=" + NodeHostname(0);
  n.want = {"0.0.0.0:8080"};
  if (!v4only) n.want.push_back("[::]:8081");
  return n;
}

// C connection sockets in the target's namespace and C more in the second
// container's (or the target's again with one container), held by
// processes without HOSTNAME.
void StartNodeConnections(Node& n, size_t C) {
  constexpr size_t kPairsPerHolder = 5000;
  size_t holderNo = 0;
  for (pid_t ns : {n.firsts[0], n.firsts[n.firsts.size() > 1 ? 1 : 0]}) {
    for (size_t done = 0; done < C / 2;) {
      HoldSpec spec;
      spec.pairs = std::min(kPairsPerHolder, C / 2 - done);
      spec.holder = holderNo++;
      n.conns.push_back(StartHolder(spec, {}, [ns] { JoinNamespaceOf(ns); }));
      done += spec.pairs;
    }
  }
}

struct NodeResult {
  size_t K = 0, M = 0, C = 0, procs = 0;
  bool v4only = false;
  double helper = 0, floor = 0, host = 0, baseline = 0;
  double helperCpu = 0, floorCpu = 0;  // per request
  long peakKiB = 0;
};

NodeResult MeasureNode(const tools::PreparedCopy& copy, Node& node, pid_t hostPid, int reps) {
  NodeResult r;
  FloorServer floor;
  Helper h(copy);
  h.Version();
  std::unique_ptr<Helper> base;
  if (g_baseline) {
    base = std::make_unique<Helper>(*g_baseline);
    base->Version();
  }
  r.procs = ProcessCount();
  const std::vector<std::string>& want = node.want;
  std::vector<double> times, floors, hosts, baseTimes;
  double cpu = 0, floorCpu = 0;
  for (int i = 0; i <= reps; ++i) {
    if (base) {
      double tb;
      Reply b = base->Bindings(node.target, i % 2 == 0, &tb);
      if (b.bind != want || b.ns != node.targetName) Die("wrong container reply from the baseline");
      if (i > 0) baseTimes.push_back(tb);
    }
    const double cpu0 = h.CpuSeconds(), floorCpu0 = floor.CpuSeconds();
    double t;
    Reply reply = h.Bindings(node.target, i % 2 == 0, &t);
    const double cpu1 = h.CpuSeconds();
    if (reply.bind != want || reply.ns != node.targetName) {
      std::fprintf(stderr, "wrong container reply: %zu addresses, namespace %s\n",
                   reply.bind.size(), reply.ns.c_str());
      std::exit(1);
    }
    double f = floor.Ask(node.target);
    double th;
    Reply host = h.Bindings(hostPid, false, &th);
    if (host.bind.size() != 1 || !host.ns.empty()) {
      std::fprintf(stderr, "wrong host reply: %zu addresses\n", host.bind.size());
      std::exit(1);
    }
    if (i == 0) continue;  // the first round warms up
    times.push_back(t);
    floors.push_back(f);
    hosts.push_back(th);
    cpu += cpu1 - cpu0;
    floorCpu += floor.CpuSeconds() - floorCpu0;
  }
  r.helper = Median(times);
  r.floor = Median(floors);
  r.host = Median(hosts);
  if (base) r.baseline = Median(baseTimes);
  // Counted in clock ticks: a mean over the rounds, not a median.
  r.helperCpu = cpu / reps;
  r.floorCpu = floorCpu / reps;
  r.peakKiB = h.PeakKiB();
  return r;
}

void Verdict(bool met, const std::string& what, const std::string& figures) {
  std::printf("  [%s] %s: %s\n", met ? "met" : "NOT met", what.c_str(), figures.c_str());
}

std::string Ratio(double a, double b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", a / b);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 9 && std::string(argv[1]) == "--hold") return Hold(argv + 2);

  std::string helper = BD_HELPER, user = "duzave", baseline;
  int reps = 21;
  bool quick = false, grid = true, busy = true, handover = true, node = true;
  std::optional<std::pair<size_t, size_t>> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--helper" && i + 1 < argc)
      helper = argv[++i];
    else if (a == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else if (a == "--user" && i + 1 < argc)
      user = argv[++i];
    else if (a == "--reps" && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (a == "--quick")
      quick = true;
    else if (a == "--show-log")
      g_helperStderr = true;
    else if (a == "--only" && i + 2 < argc) {
      only = {std::stoul(argv[i + 1]), std::stoul(argv[i + 2])};
      i += 2;
    } else if (a == "--no-grid")
      grid = false;
    else if (a == "--no-busy")
      busy = false;
    else if (a == "--no-handover")
      handover = false;
    else if (a == "--no-node")
      node = false;
    else {
      std::fprintf(stderr,
                   "usage: %s [--helper PATH] [--user USER] [--reps N] [--quick] [--show-log] "
                   "[--only N F] [--no-grid] [--no-busy] [--no-handover] [--no-node]\n",
                   argv[0]);
      return 2;
    }
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Die("readlink /proc/self/exe");
  g_self.assign(self, static_cast<size_t>(n));

  if (::getpid() != 1) {
    // Process 1 of fresh pid and network namespaces, so that namespace
    // support is on and only this program's sockets are counted.
    std::vector<std::string> args = {"unshare", "--pid", "--net", "--fork", "--mount-proc", g_self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    if (helper != BD_HELPER) args.insert(args.end(), {"--helper", helper});
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    ::execvp("unshare", av.data());
    Die("unshare");
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Every run of the helper: no metadata service, loopback endpoints.
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  LoopbackUp();
  RaiseFileLimit();
  auto made = tools::PreparedCopy::Make(helper, user);
  if (made.failed()) {
    std::fprintf(stderr, "bindings_perf: %s (tests/harness.py creates the user)\n",
                 made.error().message().c_str());
    return 2;
  }
  static tools::PreparedCopy copy = *made;
  std::atexit([] { copy.Remove(); });  // also after Die
  if (!baseline.empty()) {
    auto other = tools::PreparedCopy::Make(baseline, user);
    if (other.failed()) {
      std::fprintf(stderr, "bindings_perf: %s\n", other.error().message().c_str());
      return 2;
    }
    static tools::PreparedCopy baseCopy = *other;
    std::atexit([] { baseCopy.Remove(); });
    g_baseline = &baseCopy;
  }

  std::map<std::pair<size_t, size_t>, Result> gridResults, busyResults;

  if (grid) {
    std::vector<size_t> Ns =
        quick ? std::vector<size_t>{1000, 10000} : std::vector<size_t>{1000, 10000, 50000};
    std::vector<size_t> Fs =
        quick ? std::vector<size_t>{10, 10000} : std::vector<size_t>{10, 1000, 10000};
    if (only) {
      Ns = {only->first};
      Fs = {only->second};
    }
    std::printf("listener grid: N listening sockets, target with F descriptors\n");
    PrintHead("sockets");
    for (size_t N : Ns) {
      for (size_t F : Fs) {
        size_t listening = std::min<size_t>(F, 64);
        std::vector<Holder> farm = Farm(N - listening);
        std::vector<Holder> target = {StartHolder(N - listening, listening, F - listening)};
        Result r = Measure(copy, target[0].pid, listening, F, reps);
        gridResults[{N, F}] = r;
        PrintRow(N, F, r);
        Stop(target);
        Stop(farm);
      }
    }
  }

  if (busy) {
    std::vector<size_t> Cs =
        quick ? std::vector<size_t>{0, 20000} : std::vector<size_t>{0, 20000, 50000};
    std::printf(
        "\nbusy host: 100 listeners and C connection sockets (C/2 loopback "
        "connections, both ends held)\n");
    PrintHead("conns");
    for (size_t C : Cs) {
      std::vector<Holder> conns = Connections(C);
      for (size_t F : {size_t{10}, size_t{1000}}) {
        size_t listening = std::min<size_t>(F, 64);
        std::vector<Holder> farm = Farm(100 - listening);
        std::vector<Holder> target = {StartHolder(100 - listening, listening, F - listening)};
        Result r = Measure(copy, target[0].pid, listening, F, reps);
        busyResults[{C, F}] = r;
        PrintRow(C, F, r);
        Stop(target);
        Stop(farm);
      }
      Stop(conns);
    }
  }

  // ---- Namespace hand-over: 200 processes in 20 namespaces, 10k on the host.
  if (handover) {
    constexpr int kSpaces = 20, kPerSpace = 10;
    std::vector<Holder> farm = Farm(10000);
    std::vector<Holder> contained;
    std::vector<pid_t> firsts;
    for (int s = 0; s < kSpaces; ++s) {
      char name[32];
      std::snprintf(name, sizeof name, "HOSTNAME=%012x", 0xc0000 + s);
      pid_t first = 0;
      for (int p = 0; p < kPerSpace; ++p) {
        std::function<void()> join;
        if (p == 0) {
          join = [] {
            if (::unshare(CLONE_NEWNET) != 0) _exit(126);
          };
        } else {
          join = [first] {
            int fd = ::open(("/proc/" + std::to_string(first) + "/ns/net").c_str(), O_RDONLY);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(126);
          };
        }
        HoldSpec spec;
        spec.anyport = 9000 + p;
        contained.push_back(StartHolder(spec, {name}, join));
        if (p == 0) first = contained.back().pid;
      }
      firsts.push_back(first);
    }
    pid_t tpid = contained[0].pid;
    double helperMs, floorMs, naiveMs, fullFloorMs, baseMs = 0;
    {
      Helper h(copy);
      h.Version();
      std::unique_ptr<Helper> base;
      if (g_baseline) {
        base = std::make_unique<Helper>(*g_baseline);
        base->Version();
      }
      std::vector<double> times, baseTimes;
      for (int i = 0; i <= reps; ++i) {
        double t;
        if (base) {
          Reply b = base->Bindings(tpid, false, &t);
          if (b.ns != "HN=0000000c0000") Die("wrong hand-over reply from the baseline");
          if (i > 0) baseTimes.push_back(t);
        }
        Reply r = h.Bindings(tpid, false, &t);
        if (r.bind != std::vector<std::string>{"0.0.0.0:9000"} || r.ns != "HN=0000000c0000") {
          std::fprintf(stderr, "wrong hand-over reply: %zu addresses, namespace %s\n",
                       r.bind.size(), r.ns.c_str());
          return 1;
        }
        if (i > 0) times.push_back(t);
      }
      helperMs = Median(times);
      if (base) baseMs = Median(baseTimes);
    }
    std::vector<double> floor, naive, full;
    for (int i = 0; i < reps; ++i) {
      double t0 = Now();
      Slurp("/proc/net/tcp");
      Slurp("/proc/net/tcp6");
      for (pid_t f : firsts) {
        Slurp("/proc/" + std::to_string(f) + "/net/tcp");
        Slurp("/proc/" + std::to_string(f) + "/net/tcp6");
      }
      floor.push_back(Now() - t0);
      // ... plus what every process costs: its descriptor links, environment
      // and control-group file.
      for (const Holder& c : contained) {
        ReadLinks(c.pid);
        Slurp("/proc/" + std::to_string(c.pid) + "/environ");
        Slurp("/proc/" + std::to_string(c.pid) + "/cgroup");
      }
      full.push_back(Now() - t0);
    }
    for (int i = 0; i < std::max(3, reps / 4); ++i) {
      double t0 = Now();
      for (const Holder& c : contained) {
        Slurp("/proc/" + std::to_string(c.pid) + "/net/tcp");
        Slurp("/proc/" + std::to_string(c.pid) + "/net/tcp6");
      }
      naive.push_back(Now() - t0);
    }
    floorMs = Median(floor);
    fullFloorMs = Median(full);
    naiveMs = Median(naive);
    std::printf("\nhand-over, 200 processes in 20 namespaces, 10000 host sockets:\n");
    std::printf("  helper %s ms; floor (host + 20 namespace tables once) %s ms, ratio %.2f;\n",
                Ms(helperMs).c_str(), Ms(floorMs).c_str(), helperMs / floorMs);
    std::printf("  floor with every process's links, environ and cgroup %s ms, ratio %.2f;\n",
                Ms(fullFloorMs).c_str(), helperMs / fullFloorMs);
    std::printf("  reading the tables once per process instead: %s ms\n", Ms(naiveMs).c_str());
    if (baseMs > 0) {
      std::printf("  baseline helper %s ms, ratio %.3f\n", Ms(baseMs).c_str(), helperMs / baseMs);
    }
    Stop(contained);
    Stop(farm);
  }

  // ---- Container node: K containers of M processes, C connections.
  std::map<std::tuple<size_t, size_t, size_t>, NodeResult> nodeResults, v4Results;
  if (node) {
    struct Shape {
      size_t K, M;
      std::vector<size_t> Cs;
      bool v4only = false;
    };
    std::vector<Shape> shapes = {
        {1, 1, {0}}, {20, 10, {0}}, {50, 20, {0, 20000, 50000}}, {50, 20, {0}, true}};
    if (quick) shapes = {{1, 1, {0}}, {20, 10, {0, 20000}}, {20, 10, {0}, true}};
    std::vector<Holder> host = {StartHolder(kWarmUpListener + 1, 1, 9)};
    std::printf(
        "\ncontainer node: K containers x M processes (own network namespaces, HOSTNAME of 12 "
        "hex digits),\nC connection sockets in the target's namespace and C in a second "
        "container's; the floor\nanswers on a pipe from a process of its own (same round trip)\n");
    std::printf("%4s %4s %5s %7s %6s %10s %10s %6s %10s %10s %8s %9s %8s %7s\n", "K", "M", "fam",
                "procs", "C", "helper_ms", "floor_ms", "h/f", "hcpu_ms", "fcpu_ms", "host_ms",
                "peak_KiB", "base_ms", "h/base");
    for (const Shape& shape : shapes) {
      Node nd = StartNode(shape.K, shape.M, shape.v4only);
      for (size_t C : shape.Cs) {
        StartNodeConnections(nd, C);
        NodeResult r = MeasureNode(copy, nd, host[0].pid, reps);
        r.K = shape.K;
        r.M = shape.M;
        r.C = C;
        r.v4only = shape.v4only;
        (shape.v4only ? v4Results : nodeResults)[{shape.K, shape.M, C}] = r;
        std::printf("%4zu %4zu %5s %7zu %6zu %10s %10s %6.2f %10s %10s %8s %9ld %8s %7s\n", r.K,
                    r.M, r.v4only ? "4" : "4+6", r.procs, r.C, Ms(r.helper).c_str(),
                    Ms(r.floor).c_str(), r.helper / r.floor, Ms(r.helperCpu).c_str(),
                    Ms(r.floorCpu).c_str(), Ms(r.host).c_str(), r.peakKiB,
                    r.baseline > 0 ? Ms(r.baseline).c_str() : "-",
                    r.baseline > 0 ? Ratio(r.helper, r.baseline).c_str() : "-");
        std::fflush(stdout);
        Stop(nd.conns);
      }
      Stop(nd.procs);
    }
    Stop(host);
  }

  // ---- Targets ----
  std::printf("\ntargets:\n");
  for (const auto& [key, r] : gridResults) {
    if (r.baseline <= 0) continue;
    const std::string at = "N=" + std::to_string(key.first) + " F=" + std::to_string(key.second);
    if (key.second <= 10) {
      Verdict(r.helper - r.baseline <= 0.0001, at + ": helper - baseline <= 0.1 ms",
              Ms(r.helper - r.baseline) + " ms");
    } else {
      Verdict(r.helper <= 1.1 * r.baseline, at + ": helper <= 1.1 x baseline",
              Ratio(r.helper, r.baseline));
    }
  }
  if (nodeResults.count({50, 20, 50000}) && nodeResults.count({50, 20, 0})) {
    const NodeResult& b = nodeResults[{50, 20, 50000}];
    const NodeResult& z = nodeResults[{50, 20, 0}];
    Verdict(b.helper <= 2 * b.floor, "50x20 C=50000: helper <= 2 x floor",
            Ratio(b.helper, b.floor));
    Verdict(b.helper <= 1.5 * z.helper, "50x20: helper(C=50000) <= 1.5 x helper(C=0)",
            Ratio(b.helper, z.helper));
    Verdict(b.peakKiB - z.peakKiB <= 1024, "50x20: peak memory growth C=0 to 50000 <= 1 MiB",
            std::to_string(b.peakKiB - z.peakKiB) + " KiB");
  }
  // A namespace without IPv6 sockets: its tcp6 table, which would walk the
  // whole established hash, is not read; the floor reads it.
  for (const auto& [key, r] : v4Results) {
    const std::string at =
        std::to_string(std::get<0>(key)) + "x" + std::to_string(std::get<1>(key)) + " IPv4 only";
    Verdict(r.helper <= 0.85 * r.floor, at + ": helper <= 0.85 x floor", Ratio(r.helper, r.floor));
  }
  if (busyResults.count({50000, 10}) && busyResults.count({0, 10})) {
    const Result& b = busyResults[{50000, 10}];
    const Result& z = busyResults[{0, 10}];
    Verdict(b.helper <= 0.02 * b.procFloor, "C=50000 F=10: helper <= 0.02 x /proc floor",
            Ratio(b.helper, b.procFloor));
    Verdict(b.helper <= 1.5 * z.helper, "helper(C=50000) <= 1.5 x helper(C=0), F=10",
            Ratio(b.helper, z.helper));
  }
  if (gridResults.count({50000, 10}) && gridResults.count({10000, 10})) {
    const Result& big = gridResults[{50000, 10}];
    const Result& small = gridResults[{10000, 10}];
    Verdict(big.helper <= 5.5 * small.helper, "F=10: helper(N=50000) <= 5.5 x helper(N=10000)",
            Ratio(big.helper, small.helper) + " (dump floor " +
                Ratio(big.dumpFloor, small.dumpFloor) + ")");
  }
  if (gridResults.count({1000, 10})) {
    const Result& g = gridResults[{1000, 10}];
    Verdict(g.helper <= 0.3 * g.procFloor, "N=1000 F=10: helper <= 0.3 x /proc floor",
            Ratio(g.helper, g.procFloor));
  }
  if (gridResults.count({10000, 10000})) {
    const Result& g = gridResults[{10000, 10000}];
    Verdict(g.helper <= 0.8 * g.procFloor, "N=10000 F=10000: helper <= 0.8 x /proc floor",
            Ratio(g.helper, g.procFloor));
    Verdict(g.lsof >= 5 * g.helper, "N=10000 F=10000: lsof/helper >= 5", Ratio(g.lsof, g.helper));
  }
  for (const auto* results : {&gridResults, &busyResults}) {
    const char* what = results == &gridResults ? "N" : "C";
    for (const auto& [key, r] : *results) {
      std::string at =
          std::string(what) + "=" + std::to_string(key.first) + " F=" + std::to_string(key.second);
      if (r.dumpFloor >= 1e-3) {
        Verdict(r.helper <= 1.3 * r.dumpFloor, at + ": helper <= 1.3 x dump floor",
                Ratio(r.helper, r.dumpFloor));
      }
      long limit = static_cast<long>((2 * r.dumpBytes) / 1024 + 256);
      Verdict(r.peakGrowthKiB <= limit, at + ": peak growth <= 2 x dump bytes + 256 KiB",
              std::to_string(r.peakGrowthKiB) + " KiB of " + std::to_string(limit));
    }
  }
  return 0;
}
