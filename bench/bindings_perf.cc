// Cost of a process-bindings request, measured through the helper's real
// protocol, against the floor (only reading the same socket tables and the
// target's descriptor links), `ss -Htlnp` and lsof for one process.
//
//   bindings_perf [--helper PATH] [--user USER] [--reps N] [--quick] [--show-log]
//                 [--only N F] [--no-handover]
//
// Runs as root. It re-executes itself inside a fresh pid namespace (so that
// process 1's network namespace can be examined and the helper's namespace
// support is on, as on a normal host), builds N listening sockets on
// 127.x.y.z addresses spread over holder processes and a target process
// with F descriptors (min(F, 64) of them listening sockets counted in N, the
// rest unbound TCP sockets, which no table lists), and starts the helper as
// USER owning a mode-0500 copy, with the ambient capabilities the agent
// gives it. A second part measures the namespace hand-over: 200 processes in
// 20 network namespaces while the host holds 10k sockets.
//
// This is a measurement, not a test: it prints a table and exits 0 unless
// the set-up fails or a reply is wrong.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef BD_HELPER
#define BD_HELPER ""
#endif
#ifndef BD_TYPES_PACKAGE
#define BD_TYPES_PACKAGE "du-zave/types"
#endif

extern char** environ;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bindings_perf: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- The value stream, just enough for the two requests and one reply ----

void PutUint(std::string& b, uint64_t v) {
  if (v < 128) {
    b += static_cast<char>(v);
    return;
  }
  unsigned char tmp[8];
  int n = 0;
  while (v) {
    tmp[n++] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  b += static_cast<char>(-n);
  for (int i = n - 1; i >= 0; --i) b += static_cast<char>(tmp[i]);
}

void PutInt(std::string& b, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  PutUint(b, u);
}

void PutString(std::string& b, const std::string& s) {
  PutUint(b, s.size());
  b += s;
}

std::string Message(const std::string& body) {
  std::string m;
  PutUint(m, body.size());
  return m + body;
}

// Struct type descriptor: name, id, fields (name, predefined type id).
std::string StructDescriptor(const std::string& name, int64_t id,
                             const std::vector<std::pair<std::string, int>>& fields) {
  std::string d;
  PutUint(d, 3);  // type descriptor field 2: struct
  PutUint(d, 1);  // struct descriptor field 0: common header
  PutUint(d, 1);
  PutString(d, name);
  PutUint(d, 1);
  PutInt(d, id);
  d += '\0';
  if (!fields.empty()) {
    PutUint(d, 1);  // field 1: the field list
    PutUint(d, fields.size());
    for (const auto& [fname, type] : fields) {
      PutUint(d, 1);
      PutString(d, fname);
      PutUint(d, 1);
      PutInt(d, type);
      d += '\0';
    }
  }
  d += '\0';
  d += '\0';
  return d;
}

// The agent's side of the request stream: the two request kinds, each
// defined (with the next free id from 64) before its first value.
class RequestWriter {
 public:
  std::string Bindings(int64_t pid, int64_t ppid, const std::string& name, bool sort) {
    std::string value;
    int last = -1;
    auto field = [&](int n) {
      PutUint(value, static_cast<uint64_t>(n - last));
      last = n;
    };
    if (pid) {
      field(0);
      PutInt(value, pid);
    }
    if (ppid) {
      field(1);
      PutInt(value, ppid);
    }
    if (!name.empty()) {
      field(2);
      PutString(value, name);
    }
    if (sort) {
      field(3);
      PutUint(value, 1);
    }
    value += '\0';
    return Envelope("GetProcessBindingsArgs", bindingsId_, value,
                    {{"Pid", 2}, {"Ppid", 2}, {"NameForLog", 6}, {"SortBinds", 1}});
  }
  std::string Version() { return Envelope("GetVersionArgs", versionId_, std::string(1, '\0'), {}); }

 private:
  std::string Envelope(const std::string& record, int64_t& id, const std::string& value,
                       const std::vector<std::pair<std::string, int>>& fields) {
    std::string head;
    PutInt(head, 8);
    head += '\0';
    PutString(head, std::string(BD_TYPES_PACKAGE) + "." + record);
    bool define = id == 0;
    if (define) id = nextId_++;
    std::string tail;
    PutInt(tail, id);
    PutUint(tail, value.size());
    tail += value;
    if (!define) return Message(head + tail);
    PutInt(head, -id);
    return Message(head + StructDescriptor(record, id, fields)) + Message(tail);
  }
  int64_t nextId_ = 64;
  int64_t bindingsId_ = 0, versionId_ = 0;
};

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  uint8_t Byte() {
    if (pos_ == len_) {
      ssize_t n;
      do n = ::read(fd_, buf_, sizeof buf_);
      while (n < 0 && errno == EINTR);
      if (n <= 0) Die("helper closed its output");
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    return static_cast<uint8_t>(buf_[pos_++]);
  }
  uint64_t Uint() {
    uint8_t b = Byte();
    if (b < 128) return b;
    int n = 256 - b;
    uint64_t v = 0;
    while (n--) v = (v << 8) | Byte();
    return v;
  }
  std::string Bytes(uint64_t n) {
    std::string s;
    s.reserve(n);
    while (n--) s += static_cast<char>(Byte());
    return s;
  }

 private:
  int fd_;
  char buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
};

struct Reply {
  std::vector<std::string> bind;
  std::string ns;
};

// Reads one unsigned or signed integer from `body` at `p`.
uint64_t GetUint(const std::string& body, size_t& p) {
  uint8_t b = static_cast<uint8_t>(body.at(p++));
  if (b < 128) return b;
  int n = 256 - b;
  uint64_t v = 0;
  while (n--) v = (v << 8) | static_cast<uint8_t>(body.at(p++));
  return v;
}
int64_t GetInt(const std::string& body, size_t& p) {
  uint64_t u = GetUint(body, p);
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

// Reads messages up to the next value (definitions have negative ids) and
// decodes it as a bindings reply (field 0 Bind, field 1 Namespace) when
// `bindings`; skips it otherwise.
Reply ReadReply(Reader& r, bool bindings) {
  for (;;) {
    std::string body = r.Bytes(r.Uint());
    size_t p = 0;
    if (GetInt(body, p) < 0) continue;
    Reply out;
    if (!bindings) return out;
    int field = -1;
    for (uint64_t delta; (delta = GetUint(body, p)) != 0;) {
      field += static_cast<int>(delta);
      if (field == 0) {
        for (uint64_t count = GetUint(body, p); count > 0; --count) {
          uint64_t len = GetUint(body, p);
          out.bind.push_back(body.substr(p, len));
          p += len;
        }
      } else {
        uint64_t len = GetUint(body, p);
        out.ns = body.substr(p, len);
        p += len;
      }
    }
    return out;
  }
}

// ---- Processes ----

std::string FarmAddr(size_t i) {
  size_t host = i / 32 + 1;
  return "127.2." + std::to_string(host >> 8) + "." + std::to_string(host & 255);
}
uint16_t FarmPort(size_t i) { return static_cast<uint16_t>(20000 + i % 32); }

int Listen(const std::string& ip, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) Die("socket");
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    Die("bind " + ip + ":" + std::to_string(port));
  if (::listen(s, 1) != 0) Die("listen");
  return s;
}

// --hold FIRST COUNT PLAIN ANYPORT: listen on farm addresses FIRST..FIRST+COUNT
// (or on 0.0.0.0:ANYPORT when ANYPORT > 0), open PLAIN unbound sockets, say
// "R" on descriptor 3 and wait to be killed.
int Hold(char** argv) {
  size_t first = std::stoul(argv[0]), count = std::stoul(argv[1]), plain = std::stoul(argv[2]);
  int anyport = std::stoi(argv[3]);
  if (anyport > 0) {
    Listen("0.0.0.0", static_cast<uint16_t>(anyport));
  } else {
    for (size_t i = first; i < first + count; ++i) Listen(FarmAddr(i), FarmPort(i));
  }
  for (size_t i = 0; i < plain; ++i) {
    if (::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) < 0) Die("socket");
  }
  if (::write(3, "R", 1) != 1) Die("ready");
  ::close(3);
  for (;;) ::pause();
}

std::string g_self;           // this program, for the holders
bool g_helperStderr = false;  // --show-log: the helper's log lines on standard error

struct Holder {
  pid_t pid = -1;
};

// Starts a holder; `prepare` runs in the child before exec (namespaces).
Holder StartHolder(size_t first, size_t count, size_t plain, int anyport,
                   const std::vector<std::string>& env,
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
                                     std::to_string(first),
                                     std::to_string(count),
                                     std::to_string(plain),
                                     std::to_string(anyport)};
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

// ---- The helper ----

class Helper {
 public:
  Helper(const std::string& copy, uid_t uid, gid_t gid) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) Die("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      if (!g_helperStderr) ::dup2(null, 2);  // one INFO line per request; its cost stays in
      for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
      std::string caps = "+sys_ptrace,+dac_read_search";
      std::vector<std::string> args = {"setpriv",
                                       "--reuid=" + std::to_string(uid),
                                       "--regid=" + std::to_string(gid),
                                       "--clear-groups",
                                       "--inh-caps=" + caps,
                                       "--ambient-caps=" + caps,
                                       copy};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      char* envp[] = {const_cast<char*>("AWS_EC2_METADATA_DISABLED=true"),
                      const_cast<char*>("AWS_ENDPOINT_URL=http://127.0.0.1:9"), nullptr};
      ::execvpe("setpriv", argv.data(), envp);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    reader_ = std::make_unique<Reader>(out[0]);
    from_ = out[0];
  }
  ~Helper() {
    ::close(to_);
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  void Send(const std::string& bytes) {
    if (::write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      Die("write");
  }
  void Version() {
    Send(requests_.Version());
    ReadReply(*reader_, false);
  }
  // One request; its round-trip time in `seconds`.
  Reply Bindings(pid_t pid, bool sort, double* seconds) {
    std::string req = requests_.Bindings(pid, 1, "target", sort);
    double t0 = Now();
    Send(req);
    Reply r = ReadReply(*reader_, true);
    *seconds = Now() - t0;
    return r;
  }
  // Peak resident set (VmHWM) in KiB.
  long PeakKiB() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::unique_ptr<Reader> reader_;
  RequestWriter requests_;
};

// ---- The floor ----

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
    if (::readlink((dir + e->d_name).c_str(), target, sizeof target) > 0) ++n;
  }
  ::closedir(d);
  return n;
}

// ---- Set-up ----

struct Copy {
  std::string dir, path;
  uid_t uid;
  gid_t gid;
};

std::string g_copyDir;  // removed at exit, also after Die

void RemoveCopy() {
  if (g_copyDir.empty()) return;
  ::unlink((g_copyDir + "/du-zave").c_str());
  ::rmdir(g_copyDir.c_str());
}

Copy MakeCopy(const std::string& helper, const std::string& user) {
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) {
    errno = ENOENT;
    Die("no user " + user + " (tests/harness.py creates it)");
  }
  char tmpl[] = "/tmp/bd-perf-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  Copy c{tmpl, std::string(tmpl) + "/du-zave", pw->pw_uid, pw->pw_gid};
  g_copyDir = c.dir;
  std::atexit(RemoveCopy);
  ::chmod(c.dir.c_str(), 0755);
  std::ifstream src(helper, std::ios::binary);
  if (!src) Die("open " + helper);
  std::ofstream(c.path, std::ios::binary) << src.rdbuf();
  if (::chown(c.path.c_str(), c.uid, c.gid) != 0 || ::chmod(c.path.c_str(), 0500) != 0) Die("copy");
  return c;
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

constexpr size_t kPerHolder = 1000;

std::vector<Holder> Farm(size_t count) {
  std::vector<Holder> hs;
  for (size_t i = 0; i < count; i += kPerHolder) {
    hs.push_back(StartHolder(i, std::min(kPerHolder, count - i), 0, 0, {}));
  }
  return hs;
}

std::string Ms(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s * 1e3);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--hold") return Hold(argv + 2);

  std::string helper = BD_HELPER, user = "duzave";
  int reps = 21;
  bool quick = false, handover = true;
  std::optional<std::pair<size_t, size_t>> only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--helper" && i + 1 < argc)
      helper = argv[++i];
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
    } else if (a == "--no-handover")
      handover = false;
    else {
      std::fprintf(stderr,
                   "usage: %s [--helper PATH] [--user USER] [--reps N] [--quick] [--show-log] "
                   "[--only N F] [--no-handover]\n",
                   argv[0]);
      return 2;
    }
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Die("readlink /proc/self/exe");
  g_self.assign(self, static_cast<size_t>(n));

  if (::getpid() != 1) {
    // Process 1 of a fresh pid namespace, so that namespace support is on.
    std::vector<std::string> args = {"unshare", "--pid", "--fork", "--mount-proc", g_self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    if (helper != BD_HELPER) args.insert(args.end(), {"--helper", helper});
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    ::execvp("unshare", av.data());
    Die("unshare");
  }
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  Copy copy = MakeCopy(helper, user);

  std::vector<size_t> Ns =
      quick ? std::vector<size_t>{1000, 10000} : std::vector<size_t>{1000, 10000, 50000};
  std::vector<size_t> Fs =
      quick ? std::vector<size_t>{10, 10000} : std::vector<size_t>{10, 1000, 10000};
  if (only) {
    Ns = {only->first};
    Fs = {only->second};
  }
  int toolReps = std::max(3, reps / 4);

  std::printf("%8s %7s %10s %10s %6s %10s %10s %9s %9s %10s %10s\n", "sockets", "fds", "helper_ms",
              "floor_ms", "h/fl", "ss_ms", "lsof_ms", "h/ss", "h/lsof", "table_KiB", "peak+KiB");
  for (size_t N : Ns) {
    for (size_t F : Fs) {
      size_t listening = std::min<size_t>(F, 64);
      std::vector<Holder> farm = Farm(N - listening);
      std::vector<Holder> target = {StartHolder(N - listening, listening, F - listening, 0, {})};
      pid_t tpid = target[0].pid;

      double helperMs, floorMs, ssMs, lsofMs;
      long base, peak;
      size_t tableBytes = 0;
      {
        Helper h(copy.path, copy.uid, copy.gid);
        h.Version();
        base = h.PeakKiB();
        std::vector<double> times;
        for (int i = 0; i <= reps; ++i) {
          double t;
          Reply r = h.Bindings(tpid, i % 2 == 0, &t);
          if (r.bind.size() != listening || !r.ns.empty()) {
            std::fprintf(stderr, "wrong reply: %zu addresses, namespace %s\n", r.bind.size(),
                         r.ns.c_str());
            return 1;
          }
          if (i > 0) times.push_back(t);  // the first one warms up
        }
        helperMs = Median(times);
        peak = h.PeakKiB();
      }
      {
        std::vector<double> times;
        for (int i = 0; i < reps; ++i) {
          double t0 = Now();
          tableBytes = Slurp("/proc/net/tcp") + Slurp("/proc/net/tcp6");
          size_t links = ReadLinks(tpid);
          times.push_back(Now() - t0);
          if (links < F) return 1;
        }
        floorMs = Median(times);
      }
      {
        std::vector<double> ss, lsof;
        for (int i = 0; i < toolReps; ++i) {
          ss.push_back(TimeCommand({"ss", "-Htlnp"}));
          lsof.push_back(TimeCommand(
              {"lsof", "-nP", "-a", "-p", std::to_string(tpid), "-iTCP", "-sTCP:LISTEN"}));
        }
        ssMs = Median(ss);
        lsofMs = Median(lsof);
      }
      std::printf("%8zu %7zu %10s %10s %6.2f %10s %10s %9.3f %9.3f %10zu %10ld\n", N, F,
                  Ms(helperMs).c_str(), Ms(floorMs).c_str(), helperMs / floorMs, Ms(ssMs).c_str(),
                  Ms(lsofMs).c_str(), helperMs / ssMs, helperMs / lsofMs, tableBytes / 1024,
                  peak - base);
      std::fflush(stdout);
      Stop(target);
      Stop(farm);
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
        contained.push_back(StartHolder(0, 0, 0, 9000 + p, {name}, join));
        if (p == 0) first = contained.back().pid;
      }
      firsts.push_back(first);
    }
    pid_t tpid = contained[0].pid;
    double helperMs, floorMs, naiveMs, fullFloorMs;
    {
      Helper h(copy.path, copy.uid, copy.gid);
      h.Version();
      std::vector<double> times;
      for (int i = 0; i <= reps; ++i) {
        double t;
        Reply r = h.Bindings(tpid, false, &t);
        if (r.bind != std::vector<std::string>{"0.0.0.0:9000"} || r.ns != "HN=0000000c0000") {
          std::fprintf(stderr, "wrong hand-over reply: %zu addresses, namespace %s\n",
                       r.bind.size(), r.ns.c_str());
          return 1;
        }
        if (i > 0) times.push_back(t);
      }
      helperMs = Median(times);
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
    Stop(contained);
    Stop(farm);
  }

  return 0;
}
