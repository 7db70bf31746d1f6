#include "sys/privileged/ids.h"
#include "sys/ps/fd_count.h"
#include "sys/ps/open_files.h"
#include "sys/ps/package.h"
#include "sys/ps/proc_address.h"
#include "sys/ps/socket_table.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/os/proc_root.h"
#include "core/text/format.h"
#include "log/log.h"

namespace sys::ps {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kData = ZR_TESTDATA_DIR "/proc_files";

// Captures log lines at a chosen level and keeps only their messages;
// restores the level, the sink and the proc root.
class LogCapture {
 public:
  explicit LogCapture(int level = logging::DEBUG) {
    logging::SetLevel(level);
    logging::SetSinkForTest([this](std::string_view line) {
      // "<date> <time> [LEVEL] [pid[N] ]message"
      std::string s(line);
      s.erase(0, s.find("] ") + 2);
      if (s.rfind("pid[", 0) == 0) s.erase(0, s.find("] ") + 2);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
  }
  ~LogCapture() {
    logging::SetSinkForTest(nullptr);
    logging::SetLevel(logging::INFO);
    core::os::SetProcRoot("/proc");
  }
  std::vector<std::string> lines;
};

std::vector<std::string> Column(const SocketTable& t, size_t col) {
  std::vector<std::string> out;
  for (const SocketRow* row : t) out.emplace_back((*row)[col]);
  return out;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/proc_files_test.XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- Socket tables ----

TEST(SocketTables, HostViewKeepsRowsInFileOrder) {
  LogCapture log;
  core::os::SetProcRoot(kData + "/proc-basic");
  SocketTable t = GetAllSocketData();
  // IPv4 rows first, then IPv6. The blank line and the lines "0" and
  // "0 0" are dropped silently; a 10-field line is a row; the last line
  // has no line feed and is not used.
  EXPECT_THAT(Column(t, 0), ElementsAre("0:", "1:", "2:", "3:", "4:", "0:", "1:", "2:"));
  EXPECT_THAT(Column(t, 9),
              ElementsAre("23941", "23942", "23950", "23951", "23941", "30001", "30002", "30003"));
  EXPECT_EQ(t[0].size(), 17u);
  EXPECT_EQ(t[4].size(), 10u);
  EXPECT_THAT(t[0].Texts(),
              ElementsAre("0:", "0100007F:0CEA", "00000000:0000", "0A", "00000000:00000000",
                          "00:00000000", "00000000", "999", "0", "23941", "1", "0000000000000000",
                          "100", "0", "0", "10", "0"));
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST(SocketTables, ProcessViewAndMissingFiles) {
  LogCapture log;
  core::os::SetProcRoot(kData + "/proc-basic");
  SocketTable t = GetProcessSocketData(4711);
  EXPECT_THAT(Column(t, 9), ElementsAre("40001"));
  const std::string tcp6 = kData + "/proc-basic/4711/net/tcp6";
  EXPECT_THAT(log.lines, ElementsAre("Warning: unable to open " + tcp6 + " : open " + tcp6 +
                                     ": no such file or directory"));

  // A process that has gone: both files missing, one debug line each.
  log.lines.clear();
  EXPECT_TRUE(GetProcessSocketData(4712).empty());
  EXPECT_EQ(log.lines.size(), 2u);

  // Below DEBUG the missing files are not mentioned.
  LogCapture info(logging::INFO);
  core::os::SetProcRoot(kData + "/proc-basic");
  EXPECT_EQ(GetProcessSocketData(4711).size(), 1u);
  EXPECT_THAT(info.lines, IsEmpty());
}

TEST(SocketTables, HeaderOnlyEmptyFileAndUnreadableFileAreEmpty) {
  LogCapture log;
  core::os::SetProcRoot(kData + "/proc-empty");
  EXPECT_TRUE(GetAllSocketData().empty());
  // A directory opens but cannot be read: an empty table, silently.
  EXPECT_TRUE(getSocketsData(kData).empty());
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST(SocketTables, MalformedLinesWarnAndWhiteSpaceIsUnicode) {
  LogCapture log(logging::WARN);
  const std::string path = kData + "/proc-malformed/net/tcp";
  SocketTable t = getSocketsData(path);
  const std::string tail = " with header [\"  sl  local_address\\n\"]: <nil>";
  EXPECT_THAT(log.lines,
              ElementsAre("Error parsing " + path +
                              " line 1 [\"   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 "
                              "00:00000000 00000000 0\\n\"]->[0: 0100007F:0CEA 00000000:0000 0A "
                              "00000000:00000000 00:00000000 00000000 0]" +
                              tail,
                          "Error parsing " + path + " line 2 [\"00\\n\"]->[00]" + tail,
                          "Error parsing " + path + " line 3 [\"0 0 0\\n\"]->[0 0 0]" + tail));
  ASSERT_EQ(t.size(), 3u);
  // Tabs, vertical tabs, form feeds and carriage returns separate fields.
  EXPECT_THAT(t[0].Texts(),
              ElementsAre("1:", "0100007F:0CEA", "00000000:0000", "0A", "00000000:00000000",
                          "00:00000000", "00000000", "999", "0", "23941"));
  // So do U+00A0, U+3000, U+2000, U+2028 and U+0085.
  EXPECT_THAT(t[1].Texts(), ElementsAre("2:", "0100007F:0CEA", "00000000:0000", "0A", "a", "b", "c",
                                        "d", "e", "f"));
  // A byte that is not UTF-8 belongs to its field.
  EXPECT_EQ(t[2][1], "x\xffy");
}

TEST(SocketTables, LargeTablesAndLongLinesCrossReadChunks) {
  TempDir dir;
  const std::string path = dir.path() + "/tcp";
  std::string text = "  sl  local_address rem_address\n";
  std::vector<std::string> inodes;
  auto addRow = [&](size_t i, const std::string& extra) {
    inodes.push_back(std::to_string(100000 + i));
    char line[200];
    std::snprintf(line, sizeof line,
                  "%4zu: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 "
                  "00000000   999        0 %s 1 ",
                  i, inodes.back().c_str());
    text += line + extra + "\n";
  };
  for (size_t i = 0; i < 3000; ++i) addRow(i, "0000000000000000 100 0 0 10 0");
  // One line longer than two read buffers.
  const std::string huge(600 * 1024, 'h');
  addRow(3000, huge);
  for (size_t i = 3001; i < 5000; ++i) addRow(i, "0000000000000000 100 0 0 10 0");
  std::ofstream(path) << text;

  SocketTable t = getSocketsData(path);
  ASSERT_EQ(t.size(), 5000u);
  EXPECT_THAT(Column(t, 9), ElementsAreArray(inodes));
  EXPECT_EQ(t[3000][11], huge);
  EXPECT_EQ(t[4999][16], "0");
}

// Lines of any length are read whole, also when a long line has grown the
// read chunk and a later long line is cut by that chunk's end.
TEST(SocketTables, LinesOfAnyLengthAfterALongOneAreReadWhole) {
  constexpr size_t KiB = 1024;
  const std::vector<std::vector<size_t>> cases = {
      {600 * KiB, 900 * KiB, 10},                 // grows to 1 MiB, then 400 KiB cut off
      {10, 520 * KiB, 300 * KiB, 10, 700 * KiB},  // several grown chunks in a row
      {3000 * KiB, 2500 * KiB, 5000 * KiB, 10},   // far beyond the first chunk sizes
      {260 * KiB, 255 * KiB, 257 * KiB, 256 * KiB, 10},
  };
  TempDir dir;
  const std::string path = dir.path() + "/tcp";
  for (const auto& lengths : cases) {
    SCOPED_TRACE(::testing::PrintToString(lengths));
    std::string text = "  sl  local_address rem_address\n";
    for (size_t i = 0; i < lengths.size(); ++i) {
      text += core::text::Format(
          "%4d: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 "
          "00000000   999        0 %d 1 ",
          i, 100000 + i);
      text += std::string(lengths[i], static_cast<char>('a' + i)) + " 0\n";
    }
    std::ofstream(path, std::ios::trunc) << text;

    SocketTable t = getSocketsData(path);
    ASSERT_EQ(t.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_EQ(t[i][9], std::to_string(100000 + i));
      EXPECT_EQ(t[i][11], std::string(lengths[i], static_cast<char>('a' + i)));
      EXPECT_EQ(t[i][12], "0");
    }
  }
}

TEST(SelectSockets, KeepsMatchingRowsInOrderAndSharesThem) {
  core::os::SetProcRoot(kData + "/proc-basic");
  SocketTable listening;
  const SocketRow* first = nullptr;
  {
    SocketTable all = GetAllSocketData();
    core::os::SetProcRoot("/proc");
    first = &all[0];
    listening = SelectSockets(all, {{3, "0A"}});
    EXPECT_EQ(SelectSockets(all, {}).size(), all.size());
    EXPECT_THAT(Column(SelectSockets(all, {{9, "23950"}}), 0), ElementsAre("2:"));
    EXPECT_TRUE(SelectSockets(all, {{3, "0a"}, {9, "23950"}}).empty());
    EXPECT_THAT(Column(SelectSockets(all, {{3, "0a"}}), 9), ElementsAre("23951"));
  }
  // The selection outlives the table it came from and points at its rows.
  EXPECT_EQ(&listening[0], first);
  EXPECT_THAT(Column(listening, 9), ElementsAre("23941", "23942", "23941", "30001", "30002"));
  EXPECT_THAT(Column(SelectSockets(listening, {{3, "0A"}, {9, "23941"}}), 0),
              ElementsAre("0:", "4:"));
  EXPECT_TRUE(SelectSockets(SocketTable(), {{3, "0A"}}).empty());
}

// ---- Addresses ----

TEST(ParseAddrFromProc, Decodings) {
  struct {
    const char* text;
    const char* want;  // text form, nullptr for none
  } cases[] = {
      {"0100007F:0CEA", "127.0.0.1:3306"},
      {"00000000:1F90", "0.0.0.0:8080"},
      {"00000000000000000000000000000000:0050", "[::]:80"},
      {"00000000000000000000000001000000:0016", "[::1]:22"},
      {"0000000000000000FFFF00000100007F:0CEA", "127.0.0.1:3306"},
      {"000080FE00000000000000000100000A:1538", "[fe80::a00:1]:5432"},
      {"B80D0120000000000000000001000000:01BB", "[2001:db8::1]:443"},
      {"0100007f:0cea", "127.0.0.1:3306"},
      {"0100007F:0", "127.0.0.1:0"},
      {"0100007F:FFFF", "127.0.0.1:65535"},
      {"0100007F:0000000000050", "127.0.0.1:80"},
      {"0100007F", nullptr},
      {"0100007F:0CEA:1", nullptr},
      {"0100007:0CEA", nullptr},
      {"0100007G:0CEA", nullptr},
      {"0100007F:", nullptr},
      {"0100007F:10000", nullptr},
      {"0100007F:+CEA", nullptr},
      {"0100007F:0x50", nullptr},
      {"0100007F:0CEG", nullptr},
      {":0CEA", nullptr},
      {"000000000000000000000000:0050", nullptr},  // 12 bytes
      {"00000000000000000000000000000000000000000000000000000000000000000:0050", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = parseAddrFromProc(c.text);
    if (!c.want) {
      EXPECT_FALSE(addr.has_value()) << addr->String();
      continue;
    }
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(addr->String(), c.want);
    EXPECT_TRUE(addr->zone.empty());
  }
  auto addr = parseAddrFromProc("0100007F:0CEA");
  EXPECT_EQ(addr->ip, (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(addr->port, 3306);
  // The mapped form keeps its 16 bytes; only its text is a dotted quad.
  EXPECT_EQ(parseAddrFromProc("0000000000000000FFFF00000100007F:0CEA")->ip.size(), 16u);
}

TEST(ParseAddrFromProc, IPHalfAndReverse) {
  EXPECT_EQ(parseIPFromProc("0100007F"), (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(parseIPFromProc("0010AAbb"), (std::vector<uint8_t>{0xbb, 0xaa, 0x10, 0x00}));
  EXPECT_EQ(parseIPFromProc("000102030405060708090A0B0C0D0E0F"),
            (std::vector<uint8_t>{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12}));
  EXPECT_FALSE(parseIPFromProc("").has_value());
  EXPECT_FALSE(parseIPFromProc("0100").has_value());

  std::vector<uint8_t> b{1, 2, 3, 4, 5};
  reverseBytes(b);
  EXPECT_EQ(b, (std::vector<uint8_t>{5, 4, 3, 2, 1}));
  std::vector<uint8_t> empty;
  reverseBytes(empty);
  EXPECT_TRUE(empty.empty());
}

// ---- Descriptor links ----

// A child process whose descriptors are exactly 0 to 11: files f0 to f10
// except a socket at 5, and at 11 the pipe it waits on. It exits when the
// pipe's write end closes.
class Child {
 public:
  explicit Child(const std::string& dir) {
    std::vector<std::string> paths;
    for (int i = 0; i <= 10; ++i) {
      paths.push_back(dir + "/f" + std::to_string(i));
      std::ofstream(paths.back()) << i;
    }
    int ctl[2];
    if (::pipe(ctl) != 0) return;
    std::vector<const char*> cpaths;
    for (const auto& p : paths) cpaths.push_back(p.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      if (::dup2(ctl[0], 11) < 0) ::_exit(2);
      if (::syscall(SYS_close_range, 12u, ~0u, 0u) != 0) {
        for (int fd = 12; fd < 65536; ++fd) ::close(fd);
      }
      for (int fd = 0; fd <= 10; ++fd) ::close(fd);
      for (int fd = 0; fd <= 10; ++fd) {
        int got = fd == 5 ? ::socket(AF_INET, SOCK_STREAM, 0)
                          : ::open(cpaths[static_cast<size_t>(fd)], O_RDONLY);
        if (got != fd) ::_exit(3);
      }
      char c;
      while (::read(11, &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ctl[0]);
    write_ = ctl[1];
  }
  ~Child() { Reap(); }
  pid_t pid() const { return pid_; }
  void Reap() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int write_ = -1;
};

TEST(GetOpenFiles, TargetsInNameOrderThenNothingOnceExited) {
  TempDir dir;
  Child child(dir.path());
  ASSERT_GT(child.pid(), 0);
  const auto pid = static_cast<ns_pid>(child.pid());
  // Wait until the child has set up all of its descriptors: 10 is opened last.
  std::vector<std::string> targets;
  for (int i = 0; i < 500; ++i) {
    targets = getOpenFiles(pid);
    if (targets.size() == 12 && targets[2] == dir.path() + "/f10") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(targets.size(), 12u);
  auto f = [&](int i) { return dir.path() + "/f" + std::to_string(i); };
  // Descriptors 0, 1, 10, 11, 2, 3, ..., 9.
  EXPECT_EQ(targets[0], f(0));
  EXPECT_EQ(targets[1], f(1));
  EXPECT_EQ(targets[2], f(10));
  EXPECT_THAT(targets[3], ::testing::MatchesRegex("pipe:\\[[0-9]+\\]"));
  EXPECT_EQ(targets[4], f(2));
  EXPECT_EQ(targets[6], f(4));
  EXPECT_THAT(targets[7], ::testing::MatchesRegex("socket:\\[[0-9]+\\]"));
  EXPECT_EQ(targets[8], f(6));
  EXPECT_EQ(targets[11], f(9));

  child.Reap();
  LogCapture log(logging::INFO);
  EXPECT_THAT(getOpenFiles(pid), IsEmpty());
  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_THAT(log.lines, ElementsAre("Error opening  " + fd + " : open " + fd +
                                     ": no such file or directory"));
}

TEST(GetOpenFiles, OwnDescriptorsComeAndGoSilently) {
  TempDir dir;
  const std::string file = dir.path() + "/probe";
  std::ofstream(file) << "x";
  const auto self = static_cast<ns_pid>(::getpid());
  LogCapture log;
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_THAT(getOpenFiles(self), ::testing::Contains(file));
  ::close(fd);
  std::vector<std::string> targets = getOpenFiles(self);
  EXPECT_THAT(targets, ::testing::Not(::testing::Contains(file)));
  // The descriptor that read the listing is closed before the links are
  // read: it is left out, without a word.
  const std::string own = "/proc/" + std::to_string(self) + "/fd";
  EXPECT_THAT(targets, ::testing::Not(::testing::Contains(own)));
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST(GetOpenFiles, FixtureTreeSkipsWhatIsNotALink) {
  TempDir dir;
  const std::string fd = dir.path() + "/4711/fd";
  std::filesystem::create_directories(fd);
  const std::string longTarget = "/" + std::string(199, 'l');  // 200 bytes
  ASSERT_EQ(::symlink("socket:[23941]", (fd + "/0").c_str()), 0);
  ASSERT_EQ(::symlink(longTarget.c_str(), (fd + "/10").c_str()), 0);
  ASSERT_EQ(::symlink("pipe:[7]", (fd + "/2").c_str()), 0);
  std::ofstream(fd + "/3") << "not a link";
  LogCapture log;
  core::os::SetProcRoot(dir.path());
  EXPECT_THAT(getOpenFiles(4711), ElementsAre("socket:[23941]", longTarget, "pipe:[7]"));
  EXPECT_THAT(log.lines, IsEmpty());
}

// ---- Descriptor counts ----

TEST(DentCount, CountsEntriesWithoutDots) {
  TempDir dir;
  auto count = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    core::Result<uint32_t> n = internal::getDentCount(fd);
    ::close(fd);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : 0;
  };
  EXPECT_EQ(count(dir.path()), 0u);
  for (const char* name : {"a", "b", "c"}) std::ofstream(dir.path() + "/" + name) << name;
  EXPECT_EQ(count(dir.path()), 3u);
  // Enough entries to need several calls with the 256 KiB buffer.
  const std::string many = dir.path() + "/many";
  std::filesystem::create_directory(many);
  for (int i = 0; i < 12000; ++i) {
    std::string name = many + "/entry-with-a-longer-name-" + std::to_string(i);
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(count(many), 12000u);

  // Not a directory: getdents64 fails.
  int fd = ::open((dir.path() + "/a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  core::Result<uint32_t> file = internal::getDentCount(fd);
  ASSERT_TRUE(file.failed());
  EXPECT_EQ(file.error().code(), ENOTDIR);
  ::close(fd);
  core::Result<uint32_t> closed = internal::getDentCount(-1);
  ASSERT_TRUE(closed.failed());
  EXPECT_EQ(closed.error().code(), EBADF);
}

TEST(DentCount, FileDescriptorCountBothWaysAndProbe) {
  const auto self = static_cast<uint32_t>(::getpid());
  internal::mutableContext().dentCountWorks = true;
  core::Result<uint32_t> raw = getFileDescriptorCount(self);
  internal::mutableContext().dentCountWorks = false;
  core::Result<uint32_t> listed = getFileDescriptorCount(self);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // Both count the descriptor that reads the directory, besides 0, 1, 2.
  EXPECT_GE(*raw, 4u);
  EXPECT_EQ(*raw, *listed);

  TempDir dir;
  Child child(dir.path());  // a pid that goes away
  pid_t gone = child.pid();
  child.Reap();
  for (bool works : {true, false}) {
    internal::mutableContext().dentCountWorks = works;
    core::Result<uint32_t> count = getFileDescriptorCount(static_cast<uint32_t>(gone));
    ASSERT_TRUE(count.failed());
    EXPECT_EQ(count.error().code(), ENOENT);
  }

  probeDentCount();
  EXPECT_TRUE(context().dentCountWorks);
  {
    LogCapture log;  // restores the proc root
    core::os::SetProcRoot(kData + "/proc-empty");
    probeDentCount();  // the helper's own fdinfo cannot be opened there
    EXPECT_FALSE(context().dentCountWorks);
    EXPECT_THAT(log.lines, IsEmpty());
  }
  probeDentCount();
  EXPECT_TRUE(context().dentCountWorks);
}

}  // namespace
}  // namespace sys::ps
