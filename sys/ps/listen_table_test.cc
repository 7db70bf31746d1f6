// The listening-rows reader against the whole-table reader: on crafted
// tables fed through a file and a pipe, and on the kernel's own tables in
// a fresh network namespace with listeners, connections, time-wait rows
// and listeners that come and go while the table is read.
#include "sys/ps/listen_table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/os/proc_root.h"
#include "core/os/temp_dir_testing.h"
#include "log/log.h"
#include "sys/privileged/ids.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/netns_testing.h"
#include "sys/ps/proc_reads.h"
#include "sys/ps/socket_table.h"

namespace sys::ps {
namespace {

using testing_netns::Bound;
using testing_netns::InFreshNetns;

// One line per row: what matching and the lines about a row can see.
std::vector<std::string> Describe(const ListenTable& t) {
  std::vector<std::string> out;
  for (const ListenRow& row : t.rows()) {
    // The braces turn the family, a uint8_t, into an int, so the stream prints it as a number such
    // as 2 and not as a character.
    std::ostringstream s;
    s << (row.inodeIsText ? "text " : "") << row.inode << " " << int{row.family} << " "
      << t.Column(row) << " dump=" << row.fromDump;
    // The kept texts go in only when the row has them, so two readers that disagree on whether to
    // keep them also give different lines.
    if (const RawListenRow* raw = t.Raw(row)) {
      s << " raw=" << raw->inode << "|" << raw->column << "|" << raw->fields.size();
    }
    out.push_back(s.str());
  }
  return out;
}

constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// A row as the kernel prints it for IPv4, padded to its fixed width.
std::string Row(int slot, const std::string& local, const char* state, const std::string& inode,
                const std::string& tail = "") {
  char line[512];
  std::snprintf(line, sizeof line,
                "%4d: %s 00000000:0000 %s 00000000:00000000 00:00000000 00000000     0        0 "
                "%s 1 0000000000000000 100 0 0 10 0%s",
                slot, local.c_str(), state, inode.c_str(), tail.c_str());
  std::string out = line;
  // With a three-digit inode and no tail the text has 126 characters, so 23 spaces are added; with
  // the line feed such a row takes 150 bytes. A text already at 149 or more stays as it is.
  if (out.size() < 149) out.append(149 - out.size(), ' ');
  return out + "\n";
}

std::string Listeners(int count, int firstInode) {
  std::string out;
  char addr[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(addr, sizeof addr, "0100007F:%04X", 1000 + i);
    out += Row(i, addr, "0A", std::to_string(firstInode + i));
  }
  return out;
}

// State 01 is what ends the listeners for readListeningRows. The inodes start at 90000, clear of
// the listeners' numbers in the cases, so a connection wrongly kept would stand out by its inode.
std::string Established(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += Row(i, "0100007F:9C40", "01", std::to_string(90000 + i));
  return out;
}

// Runs one text through both readers and collects what each logs. Chunked and Whole write the text
// to the same path, so warnings that name the path can be compared as they are.
class Reader : public core::os::TempDirTest {
 protected:
  Reader() : TempDirTest("bd-listen-table") {}
  void SetUp() override {
    TempDirTest::SetUp();
    logging::SetLevel(logging::INFO);
    // Only what follows the first "] " of a logged line is kept, so the prefix before it plays no
    // part in the comparisons.
    logging::SetSinkForTest([this](std::string_view l) {
      std::string s(l);
      lines_.push_back(s.substr(s.find("] ") + 2));
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must be gone before the fixture is.
    logging::SetSinkForTest(nullptr);
    TempDirTest::TearDown();
  }

  // The table `text` read by readListeningRows from a file, then from a
  // pipe that delivers it in pieces of `piece` bytes, and the lines each
  // read logged; both must agree.
  ListenTable Chunked(const std::string& text, size_t piece, std::vector<std::string>* logged) {
    const std::string path = File(text);
    ListenTable fromFile;
    lines_.clear();
    core::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    readListeningRows(fd.get(), path, fromFile);
    *logged = lines_;

    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // A pipe holds only a limited number of bytes, so a long text needs a writer that runs beside
    // the reader; written from this thread, it would block before the reading began.
    std::thread writer([&] {
      for (size_t at = 0; at < text.size(); at += piece) {
        (void)core::os::WriteAll(p[1], std::string_view(text).substr(at, piece));
      }
      ::close(p[1]);
    });
    ListenTable fromPipe;
    lines_.clear();
    // The same path is passed for the pipe, which it only names in warnings, so that the lines of
    // both reads can be equal.
    readListeningRows(p[0], path, fromPipe);
    // The reader may stop before the end: the rest goes unread.
    char sink[4096];
    // Emptying the pipe lets the writer finish when the reader stopped early, say at the first of
    // 2000 connections; otherwise it could stay blocked in its write and the join below would not
    // return. The loop ends at the 0 that read gives once the writer has closed its end.
    while (::read(p[0], sink, sizeof sink) > 0) {
    }
    // The read end stays open until the writer is done, since a write to a pipe without a reader
    // raises SIGPIPE.
    writer.join();
    ::close(p[0]);
    EXPECT_EQ(Describe(fromPipe), Describe(fromFile));
    EXPECT_EQ(lines_, *logged);
    return fromFile;
  }
  // The "0A" rows of the whole table, and the lines its reading logged.
  ListenTable Whole(const std::string& text, std::vector<std::string>* logged) {
    lines_.clear();
    ListenTable t = listenTableFrom(getSocketsData(File(text)));
    *logged = lines_;
    return t;
  }
  std::string File(const std::string& text) {
    // In the test's own folder: the cases run in parallel processes.
    const std::string path = dir_ + "/tcp";
    // Opening this way cuts the file to nothing first, so no earlier case's text remains. The
    // temporary stream is closed at the end of the statement, and the text is in the file before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Lines logged since the last clear; Chunked and Whole clear it before each read.
  std::vector<std::string> lines_;
};

// In these cases no listener and no short line comes after a row of another state, so stopping
// early loses nothing and both the rows and the logged lines must match the whole read.
TEST_F(Reader, ListenersFirstGiveTheRowsOfTheWholeTable) {
  const std::string longTail(300 * 1024, 'x');  // one line longer than the largest chunk
  // Cutting the row at 140 characters takes off only padding and the line feed, as its fields end
  // at 126. In the address 0100007G the G is no hex digit; the inode 0101 has a leading zero and
  // the one of twenty nines exceeds 64 bits, so both are matched as text.
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty file", ""},
      {"header only", kHeader},
      {"one listener", kHeader + Listeners(1, 100)},
      {"many listeners, then connections", kHeader + Listeners(3000, 100) + Established(2000)},
      {"connections only", kHeader + Established(50)},
      {"short and blank lines among the listeners",
       kHeader + Listeners(2, 100) + "1: 0100007F:0050 0A\n\n0\n" + Listeners(2, 200)},
      {"last line without line feed",
       kHeader + Listeners(2, 100) + Row(9, "0100007F:0051", "0A", "300").substr(0, 140)},
      {"undecodable address and inode texts",
       kHeader + Row(0, "0100007G:0050", "0A", "100") + Row(1, "0100007F:0051", "0A", "0101") +
           Row(2, "0100007F:0052", "0A", "99999999999999999999")},
      {"a line longer than a chunk", kHeader + Listeners(2, 100) +
                                         Row(7, "0100007F:0053", "0A", "400", " " + longTail) +
                                         Listeners(2, 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> wholeLines, chunkedLines;
    ListenTable whole = Whole(c.text, &wholeLines);
    // Rows of 150 bytes written in pieces of 149 move the cut one byte back with each row, so it
    // falls at many places within a row; pieces may still join in the pipe before they are read.
    for (size_t piece : {size_t{1000}, size_t{149}}) {
      SCOPED_TRACE(piece);
      ListenTable chunked = Chunked(c.text, piece, &chunkedLines);
      EXPECT_EQ(Describe(chunked), Describe(whole));
      EXPECT_EQ(chunkedLines, wholeLines);
    }
  }
}

TEST_F(Reader, StopsAtTheFirstRowThatIsNoListener) {
  // 07 and 03 rows may stand among the listeners; the first other state
  // ends the listeners, so a listener after it is not read (the whole
  // reader would keep it).
  const std::string text =
      kHeader + Row(0, "0100007F:0050", "0A", "100") + Row(1, "0100007F:0051", "07", "101") +
      Row(2, "0100007F:0052", "03", "102") + Row(3, "0100007F:0053", "0A", "103") +
      Row(4, "0100007F:0054", "06", "104") + Row(5, "0100007F:0055", "0A", "105") + "short line\n";
  std::vector<std::string> logged;
  // The text is far below 16 KiB, so a first chunk read from the file can hold the rows after the
  // stop as well; they must be left out all the same.
  ListenTable t = Chunked(text, 1000, &logged);
  std::vector<uint64_t> inodes;
  for (const ListenRow& row : t.rows()) inodes.push_back(row.inode);
  // Rows 101 (07) and 102 (03) are passed over without ending the read, which is why 103 is still
  // found; 104 (06) ends it, so 105 is missing.
  EXPECT_EQ(inodes, (std::vector<uint64_t>{100, 103}));
  EXPECT_TRUE(logged.empty());  // the short line after the stop is not read either
}

// ---- A table that lists an inode twice ----

// Serves <root>/<pid>/net/tcp from a list of texts, the next one at each
// open (the last one again once they run out), as a table that changes
// between reads, and the other files from the tree; counts the opens of
// each file.
class ChangingTable : public LocalProcReads {
 public:
  // The list must hold at least one text, as Open takes its last index from size() - 1.
  ChangingTable(std::string dir, std::vector<std::string> reads)
      : dir_(std::move(dir)), reads_(std::move(reads)) {}
  OpenedFile Open(ns_pid pid, ProcFile file) override {
    // Counted before anything is opened, so a file that is missing from the tree counts as well.
    ++opened_[static_cast<size_t>(file)];
    if (file != ProcFile::kTcp) return LocalProcReads::Open(pid, file);
    // Each open gets a file of its own, so serving the next text does not change one that is still
    // being read.
    const std::string path = dir_ + "/read-" + std::to_string(opens_);
    // Past the end of the list the index stays on the last text: with one text, the opens 0, 1 and
    // 2 all serve it.
    std::ofstream(path, std::ios::binary) << reads_[std::min(opens_, reads_.size() - 1)];
    ++opens_;
    return core::os::OpenRead(path);
  }
  size_t opens() const { return opens_; }
  size_t opens(ProcFile file) const { return opened_[static_cast<size_t>(file)]; }

 private:
  std::string dir_;
  std::vector<std::string> reads_;
  size_t opens_ = 0;
  size_t opened_[kProcFiles] = {};
};

class RepeatedInode : public core::os::TempDirTest {
 protected:
  RepeatedInode() : TempDirTest("bd-table-reads") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // Without the temporary directory there is nothing to build the tree in.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ + "/root/42/net");
    // The root is process-wide, so TearDown puts /proc back. With a root other than /proc the
    // tables are read whole by getSocketsData, and the cases here test the repeated reading on top
    // of that.
    core::os::SetProcRoot(dir_ + "/root");
  }
  void TearDown() override {
    setProcReads(nullptr);
    core::os::SetProcRoot("/proc");
    TempDirTest::TearDown();
  }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/root/42/net/" + name, std::ios::binary) << text;
  }
};

// The inode and the address column of each row.
std::vector<std::string> InodesAndColumns(const ListenTable& t) {
  std::vector<std::string> out;
  for (const ListenRow& row : t.rows()) {
    const RawListenRow* raw = t.Raw(row);
    // A row matched as text always has its raw texts, so raw is followed only where it is set. The
    // inode 0104 keeps its leading zero this way.
    out.push_back((row.inodeIsText ? raw->inode : std::to_string(row.inode)) + " " + t.Column(row));
  }
  return out;
}

TEST_F(RepeatedInode, ReadAgainUpToTheBoundIdenticalRowsCountOnce) {
  static_assert(kTableReads == 3, "the cases below read a table three times at most");
  const std::string a = Row(0, "0100007F:1F90", "0A", "100");
  const std::string b = Row(1, "0100007F:1F91", "0A", "101");
  const std::string bAgain = Row(2, "0100007F:1F91", "0A", "101");  // the same socket
  const std::string bElsewhere = Row(2, "0100007F:1F99", "0A", "101");
  const std::string c = Row(3, "0100007F:1F92", "0A", "102");
  const std::string undecodable = Row(4, "0100007G:0050", "0A", "103");
  const std::string text = Row(5, "0100007F:1F93", "0A", "0104");  // inode matched as text
  const std::string h = kHeader;
  struct {
    const char* name;
    // Several lists end with a text that must not be reached: in the second case a third read
    // would give only inode 100, and the expected rows would not match.
    std::vector<std::string> reads;
    size_t opens;
    std::vector<std::string> rows;
    // Two rows of one inode with different addresses count as 2, so the matching can tell that the
    // inode does not name one address.
    size_t count101;  // listening rows that the matching finds for inode 101
  } cases[] = {
      {"no repeat: one read", {h + a + b, h + c}, 1, {"100 0100007F:1F90", "101 0100007F:1F91"}, 1},
      {"a repeat, then a read without one: the second read's rows",
       {h + undecodable + b + bAgain, h + undecodable + c + b, h + a},
       2,
       {"103 0100007G:0050", "102 0100007F:1F92", "101 0100007F:1F91"},
       1},
      {"a repeat in every read: three reads, the socket once",
       {h + a + b + bAgain, h + b + bAgain, h + c + b + bAgain + bAgain, h + a},
       3,
       {"102 0100007F:1F92", "101 0100007F:1F91"},
       1},
      {"two different rows of one inode stay",
       {h + a + b + bElsewhere, h + a + b + bElsewhere, h + a + b + bAgain + bElsewhere},
       3,
       {"100 0100007F:1F90", "101 0100007F:1F91", "101 0100007F:1F99"},
       2},
      {"repeats of an undecodable row and of a text inode",
       {h + undecodable + text + undecodable + text + b},
       3,
       {"103 0100007G:0050", "0104 0100007F:1F93", "101 0100007F:1F91"},
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChangingTable reads(dir_, k.reads);
    setProcReads(&reads);
    // The tree has no sockstat files here, so the tables are tried regardless, and no tcp6 file,
    // so the rows come from the served tcp texts alone.
    ListenTable t = readListeningTables(core::os::PidPath(42, "/net"));
    // Taken out before the local object it points to goes out of scope.
    setProcReads(nullptr);
    EXPECT_EQ(reads.opens(), k.opens);
    // In the fourth case the last read lists 100, 101 at 1F91 twice and 101 at 1F99: the second
    // 1F91 row goes, the 1F99 row stays, and three rows remain.
    EXPECT_EQ(InodesAndColumns(t), k.rows);
    // The index takes the table over by move, so this check comes last.
    EXPECT_EQ(ListenIndex(std::move(t)).Find("101").count, k.count101);
  }
}

// ---- A family without sockets ----

TEST(SockstatTest, OnlyInuseZeroOnTheFamilysLineIsEmpty) {
  // The three time-wait sockets and the allocated one do not count: only the number after inuse
  // decides.
  const std::string v4 =
      "sockets: used 12\nTCP: inuse 0 orphan 0 tw 3 alloc 1 mem 0\nUDP: inuse 0 mem 0\n";
  const std::string v6 = "TCP6: inuse 0\nUDP6: inuse 0\nRAW6: inuse 0\n";
  struct {
    std::string text;
    const char* key;
    bool empty;
  } cases[] = {
      {v4, "TCP:", true},
      {v6, "TCP6:", true},
      {v6, "TCP:", false},               // no such line
      {"TCP6: inuse 0", "TCP6:", true},  // without a line feed
      {"sockets: used 3\nTCP: inuse 2 orphan 0 tw 0 alloc 2 mem 0\n", "TCP:", false},
      {"TCP6: inuse 1\n", "TCP6:", false},
      {"TCP6: inuse 01\n", "TCP6:", false},
      {"TCP6: inuse 0x\n", "TCP6:", false},
      {"TCP6: alloc 0\n", "TCP6:", false},
      {"UDP: inuse 0\nTCP: inuse 4\n", "TCP:", false},
      {"", "TCP:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + c.key);
    // The value must be exactly 0, so 01 and 0x do not pass, and "TCP:" must not match the line
    // "TCP6:". Doubtful texts give false, which costs at most a table read, while a wrong true
    // would lose listeners.
    EXPECT_EQ(tableFamilyIsEmpty(c.text, c.key), c.empty);
  }
}

TEST_F(RepeatedInode, ATableWhoseFamilyHasNoSocketIsNotRead) {
  const std::string h = kHeader;
  const std::string v4 = h + Row(0, "0100007F:1F90", "0A", "100");
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F91 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 200 1 0000000000000000 100 0 0 10 "
      "0\n";
  struct {
    const char* name;
    // Without a value the file is left out of the tree, so there is no count to go by.
    std::optional<std::string> sockstat, sockstat6;
    size_t tcpOpens, tcp6Opens;
    std::vector<std::string> rows;
  } cases[] = {
      {"no IPv6 socket",
       "TCP: inuse 1 orphan 0 tw 0 alloc 1 mem 0\n",
       "TCP6: inuse 0\n",
       1,
       0,
       {"100 0100007F:1F90"}},
      {"no IPv4 socket",
       "TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\n",
       "TCP6: inuse 1\n",
       0,
       1,
       {"200 00000000000000000000000000000000:1F91"}},
      {"both families",
       "TCP: inuse 3 orphan 0 tw 0 alloc 3 mem 0\n",
       "TCP6: inuse 1\n",
       1,
       1,
       {"100 0100007F:1F90", "200 00000000000000000000000000000000:1F91"}},
      {"no counts to read: both tables",
       std::nullopt,
       std::nullopt,
       1,
       1,
       {"100 0100007F:1F90", "200 00000000000000000000000000000000:1F91"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Both tables hold a listener in every case, even where the counts say there is none, so a
    // table read needlessly shows in the rows as well as in the count of opens.
    Put("tcp6", v6);
    // Files left by the case before would otherwise answer for the one that has none; removing a
    // file that is not there is no error.
    for (const char* name : {"sockstat", "sockstat6"})
      std::filesystem::remove(dir_ + "/root/42/net/" + name);
    if (k.sockstat) Put("sockstat", *k.sockstat);
    if (k.sockstat6) Put("sockstat6", *k.sockstat6);
    ChangingTable reads(dir_, {v4});
    setProcReads(&reads);
    ListenTable t = readListeningTables(core::os::PidPath(42, "/net"));
    setProcReads(nullptr);
    EXPECT_EQ(reads.opens(ProcFile::kSockstat), 1u);
    EXPECT_EQ(reads.opens(ProcFile::kSockstat6), 1u);
    EXPECT_EQ(reads.opens(ProcFile::kTcp), k.tcpOpens);
    EXPECT_EQ(reads.opens(ProcFile::kTcp6), k.tcp6Opens);
    EXPECT_EQ(InodesAndColumns(t), k.rows);
  }
}

TEST(ListenTableRepeats, TruncateAndDropLookOnlyFromTheirRow) {
  // Rows before `from` (another file's) are neither checked nor dropped.
  const std::string text = kHeader + Row(0, "0100007F:1F90", "0A", "100") +
                           Row(1, "0100007G:0050", "0A", "101") +
                           Row(2, "0100007F:1F90", "0A", "100");
  const std::string path = testing::TempDir() + "bd_listen_table_repeats";
  std::ofstream(path, std::ios::binary) << text;
  const ListenTable first = listenTableFrom(getSocketsData(path));
  ListenTable t;
  t.Append(first);
  // Rows 0 and 2 share inode 100. From row 1 on only 101 and 100 are left, so nothing repeats.
  EXPECT_TRUE(t.RepeatsAnInode(0));
  EXPECT_FALSE(t.RepeatsAnInode(1));
  t.Append(first);
  // The second copy is rows 3 to 5, with inodes 100, 101 and 100. Row 5 repeats row 3 and goes;
  // row 2 equals row 0 but lies before the start, so both stay and five rows remain.
  t.DropIdenticalRepeats(3);
  EXPECT_EQ(InodesAndColumns(t),
            (std::vector<std::string>{"100 0100007F:1F90", "101 0100007G:0050", "100 0100007F:1F90",
                                      "100 0100007F:1F90", "101 0100007G:0050"}));
  // This cuts off the undecodable row 4, and the Append after it brings another. Its column is
  // printed from the raw texts, so the expected 0100007G:0050 also checks that its raw index
  // points to the right entry.
  t.Truncate(4);
  t.Append(first);
  EXPECT_EQ(InodesAndColumns(t),
            (std::vector<std::string>{"100 0100007F:1F90", "101 0100007G:0050", "100 0100007F:1F90",
                                      "100 0100007F:1F90", "100 0100007F:1F90", "101 0100007G:0050",
                                      "100 0100007F:1F90"}));
}

// ---- The kernel's tables ----

// Socket inodes of `fds`.
std::set<uint64_t> Inodes(const std::vector<int>& fds) {
  std::set<uint64_t> out;
  for (int fd : fds) {
    // For a socket, st_ino is the number that the table prints in its inode column; a descriptor
    // that fstat refuses is left out.
    struct stat st {};
    if (::fstat(fd, &st) == 0) out.insert(st.st_ino);
  }
  return out;
}

// The kernel completes a loopback connection while the listener's queue has room, before anyone
// accepts it, so one thread can connect and then accept. A failed socket or connect gives -1.
int Connect(int family, const std::string& ip, uint16_t port) {
  int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  socklen_t len = testing_netns::SocketAddress(family, ip, port, ss);
  if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  return c;
}

ListenTable ChunkedFile(const std::string& path) {
  ListenTable t;
  core::os::UniqueFd fd = openSocketTable(path);
  if (fd.valid()) readListeningRows(fd.get(), path, t);
  return t;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(KernelTables, ListeningRowsEqualTheWholeRead) {
  std::optional<std::string> got = InFreshNetns([] {
    // The body reports through the text it returns: set-up failures, differences, or OK. The
    // checks of the test framework stay outside it.
    std::string fail;
    auto need = [&](bool ok, const std::string& what) {
      if (!ok) fail += "set-up failed: " + what + ": " + std::strerror(errno) + "\n";
    };
    // Listeners enough for several chunks, both families.
    std::vector<int> listeners;
    // At 150 bytes a row, 300 listeners take about 45000 bytes, well past the first chunk of 16
    // KiB.
    for (int i = 0; i < 300; ++i) {
      listeners.push_back(Bound(AF_INET, "127.0.0.1", static_cast<uint16_t>(20000 + i)));
    }
    for (int i = 0; i < 150; ++i) {
      listeners.push_back(Bound(AF_INET6, "::1", static_cast<uint16_t>(21000 + i)));
    }
    for (int fd : listeners) need(fd >= 0, "listener");
    // Established connections, both ends held, in both tables.
    std::vector<int> held;
    for (int i = 0; i < 1500; ++i) {
      const bool v6 = i % 3 == 0;
      int c = v6 ? Connect(AF_INET6, "::1", 21000) : Connect(AF_INET, "127.0.0.1", 20000);
      // Index 300 is the first IPv6 listener, port 21000, and index 0 the first IPv4 one, port
      // 20000, the two that Connect was given. Accepting at once keeps their queues from filling
      // up.
      int a = ::accept4(listeners[v6 ? 300 : 0], nullptr, nullptr, SOCK_CLOEXEC);
      need(c >= 0 && a >= 0, "connection");
      held.push_back(c);
      held.push_back(a);
    }
    // Time-wait rows: the client closes first.
    for (int i = 0; i < 200; ++i) {
      int c = Connect(AF_INET, "127.0.0.1", 20001);
      int a = ::accept4(listeners[1], nullptr, nullptr, SOCK_CLOEXEC);
      need(c >= 0 && a >= 0, "time-wait connection");
      ::close(c);
      ::close(a);
    }
    if (!fail.empty()) return fail;

    std::string out;
    for (const char* path : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
      // No listener changes yet, so two reads one after the other must agree exactly.
      std::vector<std::string> whole = Describe(listenTableFrom(getSocketsData(path)));
      std::vector<std::string> chunked = Describe(ChunkedFile(path));
      if (chunked != whole) {
        out += std::string(path) + " differs:\n" + Join(chunked) + "whole:\n" + Join(whole);
      }
      // The fresh namespace holds only the listeners made above, so the counts are exact; they
      // also catch both readers being wrong in the same way, for example both empty.
      if (whole.size() != (std::string(path).ends_with("6") ? 150u : 300u)) {
        out += std::string(path) + ": " + std::to_string(whole.size()) + " listeners\n";
      }
    }

    // Listeners opened and closed while the tables are read: every stable
    // listener is in each read, and nothing but listeners.
    const std::set<uint64_t> stable = Inodes(listeners);
    std::mutex mu;
    std::set<uint64_t> churned;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
      // Ports go round from 30000 to 30999, clear of the stable listeners' 20000 to 21149; odd
      // ones are IPv4 and even ones IPv6, so both tables change during the reads.
      for (uint16_t port = 30000; !stop; port = port == 30999 ? 30000 : port + 1) {
        int s = Bound(port % 2 ? AF_INET : AF_INET6, port % 2 ? "127.0.0.2" : "::1", port);
        if (s < 0) continue;
        {
          std::lock_guard<std::mutex> lock(mu);
          // Recorded while the descriptor is still open, since fstat needs it.
          churned.merge(Inodes({s}));
        }
        ::close(s);
      }
    });
    // The tables are kept and checked only after the churn thread has ended: a read can see a new
    // listener before its inode is recorded, and an immediate check would call it unknown.
    std::vector<ListenTable> rounds;
    for (int round = 0; round < 50; ++round) {
      ListenTable& t = rounds.emplace_back(ChunkedFile("/proc/self/net/tcp"));
      t.Append(ChunkedFile("/proc/self/net/tcp6"));
    }
    stop = true;
    churn.join();
    for (size_t round = 0; round < rounds.size(); ++round) {
      // A set, because the kernel may list one socket twice during the changes and this read does
      // not drop repeats.
      std::set<uint64_t> seen;
      for (const ListenRow& row : rounds[round].rows()) {
        seen.insert(row.inode);
        if (!stable.count(row.inode) && !churned.count(row.inode)) {
          out += "round " + std::to_string(round) +
                 ": not a listener: " + std::to_string(row.inode) + "\n";
        }
      }
      // A listener that stayed open throughout must be in each round, whatever came and went
      // around it.
      for (uint64_t inode : stable) {
        if (!seen.count(inode)) {
          out += "round " + std::to_string(round) + ": missing " + std::to_string(inode) + "\n";
        }
      }
    }
    // Without a single short-lived listener the rounds would have tested nothing but a still
    // table.
    if (churned.empty()) out += "no listener came and went\n";
    return out.empty() ? std::string("OK") : out;
  });
  if (!got) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_EQ(*got, "OK");
}

}  // namespace
}  // namespace sys::ps
