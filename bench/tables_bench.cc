// Socket table throughput: reading and splitting a table of 10k or 50k rows
// against a plain read of the same bytes with the same 256 KiB buffer, then
// row selection and address decoding. The ProcNetTcp pair does the same on
// the kernel's own /proc/net/tcp while this process holds 10k listening
// sockets on 127.0.0.1 (no traffic), where the kernel's cost of printing
// the table comes in.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sys/ps/proc_address.h"
#include "sys/ps/socket_table.h"

namespace {

// A table like /proc/net/tcp on a busy host: a tenth of the rows listening,
// the rest established connections; lines padded to 149 characters.
std::string MakeTable(size_t rows) {
  // The fixed seed repeats the same number sequence from run to run, so timings of separate runs
  // compare the same table.
  std::mt19937 gen(42);
  auto rng = [&gen] { return static_cast<unsigned>(gen()); };
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode                                                     \n";
  char line[256];
  for (size_t i = 0; i < rows; ++i) {
    // Rows 0, 10, 20 and so on listen, so 10000 rows hold 1000 listeners. Those rows get a zero
    // remote address, remote port and receive queue.
    bool listening = i % 10 == 0;
    unsigned local = rng(), remote = listening ? 0 : rng();
    unsigned lport = rng() & 0xFFFF, rport = listening ? 0 : rng() & 0xFFFF;
    int n = std::snprintf(
        line, sizeof line, "%4zu: %08X:%04X %08X:%04X %s %08X:%08X %s %08X %5u        0 %zu %s", i,
        local, lport, remote, rport, listening ? "0A" : "01", 0u, listening ? 0u : rng() & 0xFFF,
        listening ? "00:00000000" : "02:000A7214", 0u, 1000 + (rng() % 5), 20000 + i,
        listening ? "1 0000000000000000 100 0 0 10 0" : "2 0000000000000000 20 4 30 10 -1");
    // A formatted row comes to about 130 characters, which fits the 256-byte buffer, so the resize
    // only pads and cuts nothing off. With its newline a row takes 150 bytes.
    std::string s(line, static_cast<size_t>(n));
    s.resize(149, ' ');
    text += s + "\n";
  }
  return text;
}

// The generated files live in one temporary directory, removed at exit.
class TableFiles {
 public:
  TableFiles() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tables_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
  }
  ~TableFiles() {
    // The error_code overload reports failure without throwing a filesystem error, which must not
    // escape a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Generates a table on the first request for a row count and reuses the file afterwards. The
  // returned reference stays valid while other sizes are added, since inserting into a std::map
  // does not move its elements.
  const std::string& Get(size_t rows) {
    auto it = files_.find(rows);
    if (it != files_.end()) return it->second;
    std::string path = dir_ + "/tcp-" + std::to_string(rows);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path) << MakeTable(rows);
    return files_.emplace(rows, path).first->second;
  }

 private:
  std::string dir_;
  std::map<size_t, std::string> files_;
};

const std::string& TableFile(size_t rows) {
  static TableFiles files;
  return files.Get(rows);
}

size_t FileSize(const std::string& path) {
  return static_cast<size_t>(std::filesystem::file_size(path));
}

// Reads to the end of the file, overwriting the same buffer with each block. The total restarts at
// zero, so after several calls it holds the byte count of the last one only.
void PlainRead(const std::string& path, std::vector<char>& buf, size_t& total) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  ::close(fd);
}

void BM_PlainRead(benchmark::State& state) {
  const std::string& path = TableFile(static_cast<size_t>(state.range(0)));
  // Allocated once outside the timed loop, so the loop measures opening, reading and closing but
  // not the buffer.
  std::vector<char> buf(256 * 1024);
  size_t total = 0;
  for (auto _ : state) {
    PlainRead(path, buf, total);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(FileSize(path)));
}
BENCHMARK(BM_PlainRead)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_GetSocketsData(benchmark::State& state) {
  const std::string& path = TableFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    sys::ps::SocketTable t = sys::ps::getSocketsData(path);
    // The file has one line more than the requested rows, its header, which must not show up in
    // the table's size.
    if (t.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("rows lost");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(FileSize(path)));
}
BENCHMARK(BM_GetSocketsData)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// Listening sockets on 127.0.0.1 with ports chosen by the kernel, held for
// the life of the process. False when the descriptor limit is too low.
bool HoldListeners(size_t count) {
  // Static, so the second benchmark that asks for listeners finds them already open. After a
  // failure the sockets opened so far stay here, and a later call goes on from that number.
  static std::vector<int> held;
  if (held.size() >= count) return true;
  rlimit lim{};
  // Leaves 64 descriptors for everything else the process opens: 10000 listeners need a soft limit
  // of at least 10064.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur < count + 64) return false;
  while (held.size() < count) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays zero from the initializer, which is what makes the kernel choose a free one
    // at bind.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 1) != 0) {
      // The tests above stop at the first failure, so s is negative when socket itself failed and
      // there is nothing to close.
      if (s >= 0) ::close(s);
      return false;
    }
    held.push_back(s);
  }
  return true;
}

constexpr size_t kListeners = 10000;

void BM_ProcNetTcpPlainRead(benchmark::State& state) {
  if (!HoldListeners(kListeners)) {
    state.SkipWithError("cannot hold 10k listening sockets");
    return;
  }
  std::vector<char> buf(256 * 1024);
  size_t total = 0;
  for (auto _ : state) {
    PlainRead("/proc/net/tcp", buf, total);
    benchmark::DoNotOptimize(total);
  }
  // Uses the bytes counted in the last pass because files under /proc report a size of zero, so
  // FileSize would give no throughput here.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
BENCHMARK(BM_ProcNetTcpPlainRead)->Unit(benchmark::kMillisecond);

void BM_ProcNetTcpGetSocketsData(benchmark::State& state) {
  if (!HoldListeners(kListeners)) {
    state.SkipWithError("cannot hold 10k listening sockets");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    sys::ps::SocketTable t = sys::ps::getSocketsData("/proc/net/tcp");
    rows = t.size();
    benchmark::DoNotOptimize(t);
  }
  // Other IPv4 TCP sockets in the same network namespace are listed too, so the count may exceed
  // the listeners held here but must not fall below them.
  if (rows < kListeners) state.SkipWithError("rows lost");
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ProcNetTcpGetSocketsData)->Unit(benchmark::kMillisecond);

void BM_SelectListening(benchmark::State& state) {
  sys::ps::SocketTable t = sys::ps::getSocketsData(TableFile(static_cast<size_t>(state.range(0))));
  // Fields count from zero: 0 is the row number, 1 the local address, 2 the remote address and 3
  // the state, where 0A means listening.
  const sys::ps::SocketFilter filter{{3, "0A"}};
  for (auto _ : state) {
    sys::ps::SocketTable sel = sys::ps::SelectSockets(t, filter);
    benchmark::DoNotOptimize(sel);
  }
  // Counts the rows searched, not those selected: for 10000 rows an iteration adds 10000 items
  // although only 1000 rows match.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_SelectListening)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// One descriptor's lookup: the listening rows of one inode.
void BM_SelectInode(benchmark::State& state) {
  sys::ps::SocketTable t = sys::ps::getSocketsData(TableFile(static_cast<size_t>(state.range(0))));
  sys::ps::SocketTable listening = sys::ps::SelectSockets(t, {{3, "0A"}});
  // Field 9 is the inode. MakeTable numbers inodes 20000 + i, so they are unique and the filter
  // matches a single row. Taking it from the middle, index 500 of 1000, avoids timing a match at
  // either end.
  const sys::ps::SocketFilter filter{{9, std::string(listening[listening.size() / 2][9])}};
  for (auto _ : state) {
    sys::ps::SocketTable sel = sys::ps::SelectSockets(listening, filter);
    benchmark::DoNotOptimize(sel);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(listening.size()));
}
BENCHMARK(BM_SelectInode)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_ParseAddrFromProc(benchmark::State& state) {
  const std::vector<std::string> texts = {
      "0100007F:0CEA", "00000000:1F90", "00000000000000000000000001000000:0016",
      "0000000000000000FFFF00000100007F:0CEA", "B80D0120000000000000000001000000:01BB"};
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the texts, so the reported time is an average over the address forms.
    auto addr = sys::ps::parseAddrFromProc(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(addr);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseAddrFromProc);

void BM_ParseAddrAndText(benchmark::State& state) {
  const std::vector<std::string> texts = {"0100007F:0CEA", "B80D0120000000000000000001000000:01BB"};
  size_t i = 0;
  for (auto _ : state) {
    // The parse result is dereferenced without a check, so every text in the list has to be one
    // that parses.
    std::string s = sys::ps::parseAddrFromProc(texts[i++ % texts.size()])->String();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseAddrAndText);

}  // namespace

BENCHMARK_MAIN();
