// Discovery against the fixture tree testdata/bindings/proc (written by
// make_fixture.py there; its comments describe each process).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/os/proc_root.h"
#include "log/log.h"
#include "sys/privileged/ids.h"
#include "sys/ps/bindings.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/namespace_bindings.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/package.h"
#include "sys/ps/process_bindings.h"

namespace sys::ps {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using List = std::vector<std::string>;

const char kFixture[] = ZR_TESTDATA_DIR "/bindings/proc";

struct Line {
  std::string level;
  std::string message;
};

class Discovery : public testing::Test {
 protected:
  void SetUp() override {
    saved_root_ = core::os::ProcRoot();
    saved_inode_ = context().hostNamespaceInode;
    saved_own_ = context().helperNamespaceInode;
    core::os::SetProcRoot(kFixture);
    internal::mutableContext().hostNamespaceInode = 0;
    internal::mutableContext().helperNamespaceInode = getOwnNetNamespaceInode();
    logging::SetLevel(logging::INFO);
    logging::SetSinkForTest([this](std::string_view l) { lines_.push_back(Parse(l)); });
  }
  void TearDown() override {
    logging::SetSinkForTest(nullptr);
    logging::SetLevel(logging::INFO);
    core::os::SetProcRoot(saved_root_);
    internal::mutableContext().hostNamespaceInode = saved_inode_;
    internal::mutableContext().helperNamespaceInode = saved_own_;
  }
  void NamespacesOn() {
    internal::mutableContext().hostNamespaceInode = getNetNamespaceInode(1);
    ASSERT_NE(context().hostNamespaceInode, 0u);
  }
  // "date time [LEVEL] pid[N] message\n" -> {LEVEL, message}
  static Line Parse(std::string_view l) {
    size_t open = l.find('[');
    size_t close = l.find("] ", open);
    Line out{std::string(l.substr(open + 1, close - open - 1)), ""};
    std::string_view rest = l.substr(close + 2);
    if (rest.substr(0, 4) == "pid[") rest.remove_prefix(rest.find("] ") + 2);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    out.message = rest;
    return out;
  }
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  static List Binds(const BindingsPtr& b) { return b ? b->GetRawBinds() : List{}; }

  std::vector<Line> lines_;
  std::string saved_root_;
  ns_inode saved_inode_ = 0;
  ns_inode saved_own_ = 0;
};

// 100 holds a file, a pipe, an established socket, one listener twice and
// an IPv6 listener.
constexpr char kHostPieces[] =
    " {file \"socket:[1006]\" inode 1006 addr \"[::]:80\"}"
    " {file \"socket:[1002]\" inode 1002 addr \"0.0.0.0:5432\"}"
    " {file \"socket:[1002]\" inode 1002 addr \"0.0.0.0:5432\"}";

TEST_F(Discovery, HostViewWithoutNamespaceSupport) {
  BindingsPtr b = GetProcessBindings(100, 7, "", false);
  EXPECT_EQ(Binds(b), (List{"[::]:80", "0.0.0.0:5432", "0.0.0.0:5432"}));
  EXPECT_EQ(b->GetNamespace(), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].level, "INFO");
  EXPECT_EQ(lines_[0].message,
            std::string("GPB found 6 listeners, 0 for [?] pid 100 (ppid 7):") + kHostPieces);
}

TEST_F(Discovery, HostViewSortedWithNamespaceSupport) {
  NamespacesOn();
  BindingsPtr b = GetProcessBindings(100, -1, "postgres", true);
  EXPECT_EQ(Binds(b), (List{"0.0.0.0:5432", "0.0.0.0:5432", "[::]:80"}));
  // 100 shares the helper's namespace, so its namespace view is the host's
  // table (6 rows), not its own table file in the fixture (empty).
  EXPECT_THAT(Messages("INFO"), ElementsAre(std::string("GPB found 6 listeners, 6 for [postgres] "
                                                        "pid 100 (ppid -1):") +
                                            kHostPieces));
}

TEST_F(Discovery, UndecodableAddressLowersTheLine) {
  const std::string want =
      "GPB found 6 listeners, 0 for [x] pid 101 (ppid 1):"
      " {file \"socket:[1004]\" inode 1004 error parsing TCP addr \"0100007G:0050\" / "
      "[3: 0100007G:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 1004 1 "
      "0000000000000000 100 0 0 10 0]}"
      " {file \"socket:[1001]\" inode 1001 addr \"127.0.0.1:3306\"}";
  for (int level : {logging::INFO, logging::WARN, logging::ERROR}) {
    SCOPED_TRACE(level);
    lines_.clear();
    logging::SetLevel(level);
    EXPECT_EQ(Binds(GetProcessBindings(101, 1, "x", false)), List{"127.0.0.1:3306"});
    if (level >= logging::WARN) {
      EXPECT_THAT(Messages("WARN"), ElementsAre(want));
      EXPECT_EQ(lines_.size(), 1u);
    } else {
      EXPECT_TRUE(lines_.empty());
    }
  }
}

TEST_F(Discovery, NothingMatchesIsSilentBelowVerbose) {
  NamespacesOn();
  EXPECT_EQ(GetProcessBindings(102, 1, "x", false), nullptr);
  EXPECT_TRUE(lines_.empty());

  // At VERBOSE the line is written, at its own level INFO, with the pieces
  // of the descriptors that matched no single row.
  logging::SetLevel(logging::VERBOSE);
  EXPECT_EQ(GetProcessBindings(102, 1, "x", false), nullptr);
  EXPECT_THAT(Messages("INFO"), ElementsAre("GPB found 6 listeners, 6 for [x] pid 102 (ppid 1):"
                                            " {file \"socket:[1005]\" inode 1005 sockets 2}"
                                            " {NS file \"socket:[1005]\" inode 1005 sockets 2}"
                                            " {file \"socket:[1003]\" inode 1003 sockets 0}"
                                            " {NS file \"socket:[1003]\" inode 1003 sockets 0}"));
}

TEST_F(Discovery, PidZeroAndMissingProcess) {
  NamespacesOn();
  EXPECT_EQ(GetProcessBindings(0, 1, "x", true), nullptr);
  EXPECT_TRUE(lines_.empty());

  EXPECT_EQ(GetProcessBindings(999, 1, "gone", true), nullptr);
  ASSERT_EQ(lines_.size(), 1u);  // the descriptor lister's warning
  EXPECT_EQ(lines_[0].level, "WARN");
  EXPECT_THAT(lines_[0].message, HasSubstr("/999/fd/"));
}

TEST_F(Discovery, ContainerHandOverConfirmed) {
  NamespacesOn();
  BindingsPtr b = GetProcessBindings(200, 1, "web", false);
  EXPECT_EQ(Binds(b), List{"0.0.0.0:8080"});
  EXPECT_EQ(b->GetNamespace(), "HN=0123456789ab");
  EXPECT_THAT(Messages("INFO"), ElementsAre("GPB found 6 listeners, 1 for [web] pid 200 (ppid 1):"
                                            " {NS file \"socket:[2001]\" inode 2001 addr "
                                            "\"0.0.0.0:8080\"} OK"));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(Discovery, ContainerInvisibleWithoutNamespaceSupport) {
  EXPECT_EQ(GetProcessBindings(200, 1, "web", false), nullptr);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(Discovery, ContainerSharedByTwoProcessesIsRefused) {
  NamespacesOn();
  EXPECT_EQ(GetProcessBindings(201, 1, "nginx", true), nullptr);
  // 202's own table file in the fixture is empty: its match proves that
  // namespace c2's table was read once, through 201, and reused.
  EXPECT_THAT(Messages("WARN"),
              ElementsAre("GPB found 6 listeners, 1 for [nginx] pid 201 (ppid 1):"
                          " {NS file \"socket:[2101]\" inode 2101 addr \"127.0.0.1:8081\"}"
                          " expected a single pid (201) to match "
                          "\"HN=abcdefabcdef@(127.0.0.1:8081)\", but got 2: [201 202]"));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(Discovery, ContainerWithoutName) {
  NamespacesOn();
  EXPECT_EQ(GetProcessBindings(203, 1, "x", false), nullptr);
  EXPECT_THAT(Messages("WARN"), ElementsAre("Cannot retrieve container name: environ.HOSTNAME "
                                            "not found ; /docker/ not found; /lxc/ not found"));
  EXPECT_THAT(Messages("INFO"), ElementsAre("GPB found 6 listeners, 1 for [x] pid 203 (ppid 1):"
                                            " {NS file \"socket:[2201]\" inode 2201 addr "
                                            "\"0.0.0.0:8082\"}"));
}

TEST_F(Discovery, HostAddressWinsOverEarlierNamespaceMatch) {
  NamespacesOn();
  BindingsPtr b = GetProcessBindings(204, 1, "x", false);
  EXPECT_EQ(Binds(b), List{"127.0.0.1:3306"});
  EXPECT_EQ(b->GetNamespace(), "");
  EXPECT_THAT(Messages("INFO"), ElementsAre("GPB found 6 listeners, 1 for [x] pid 204 (ppid 1):"
                                            " {NS file \"socket:[2401]\" inode 2401 addr "
                                            "\"0.0.0.0:8083\"}"
                                            " {file \"socket:[1001]\" inode 1001 addr "
                                            "\"127.0.0.1:3306\"}"));
}

TEST_F(Discovery, NamespaceBindingsAndTheirLines) {
  NamespacesOn();
  logging::SetLevel(logging::DEBUG);
  EXPECT_EQ(getProcessBindingsNS(100, false, false), nullptr);  // host namespace
  EXPECT_TRUE(lines_.empty());

  BindingsPtr b = getProcessBindingsNS(200, false, false);
  EXPECT_EQ(String(b.get()), "HN=0123456789ab@(0.0.0.0:8080)");
  const std::string binding = "pid 200 inode " + std::to_string(getNetNamespaceInode(200)) +
                              "(!=" + std::to_string(context().hostNamespaceInode) +
                              ") binding 0.0.0.0:8080";
  EXPECT_THAT(Messages("DEBUG"), ElementsAre("GLS pid 200 has 1 sockets matching inode 2001",
                                             "GLS pid 200 socket binding for inode 2001: "
                                             "'0.0.0.0:8080'",
                                             binding));

  // quiet silences this function's lines, not those of the socket lister.
  lines_.clear();
  EXPECT_EQ(String(getProcessBindingsNS(200, true, false).get()), "HN=0123456789ab@(0.0.0.0:8080)");
  EXPECT_EQ(Messages("DEBUG").size(), 2u);
  lines_.clear();
  EXPECT_EQ(getProcessBindingsNS(203, true, false), nullptr);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(getProcessBindingsNS(203, false, false), nullptr);
  EXPECT_EQ(Messages("WARN").size(), 1u);
}

TEST_F(Discovery, ListenSocketsOfTheProcessesOwnNamespace) {
  // Namespace support plays no part: the rows come from the table of the
  // namespace the process lives in (the host's table for 100 to 102, which
  // share the helper's namespace in the fixture).
  logging::SetLevel(logging::DEBUG);
  struct {
    ns_pid pid;
    List addrs;
    List lines;
  } cases[] = {
      {100,
       {"[::]:80", "0.0.0.0:5432", "0.0.0.0:5432"},  // a socket held twice gives its row twice
       {"GLS pid 100 has 1 sockets matching inode 1006",
        "GLS pid 100 socket binding for inode 1006: '[::]:80'",
        "GLS pid 100 has 1 sockets matching inode 1002",
        "GLS pid 100 socket binding for inode 1002: '0.0.0.0:5432'",
        "GLS pid 100 has 1 sockets matching inode 1002",
        "GLS pid 100 socket binding for inode 1002: '0.0.0.0:5432'"}},
      {101,
       {"127.0.0.1:3306"},
       {"GLS pid 101 has 1 sockets matching inode 1004",
        "GLS error parsing TCP address: 0100007G:0050",
        "GLS pid 101 has 1 sockets matching inode 1001",
        "GLS pid 101 socket binding for inode 1001: '127.0.0.1:3306'"}},
      {102, {}, {"GLS pid 102 has 2 sockets matching inode 1005"}},
      {200,
       {"0.0.0.0:8080"},
       {"GLS pid 200 has 1 sockets matching inode 2001",
        "GLS pid 200 socket binding for inode 2001: '0.0.0.0:8080'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    lines_.clear();
    ListenSockets got = getListenSockets(c.pid);
    List addrs;
    for (const ListenIndex::Hit& row : got.rows) {
      ASSERT_NE(row.row, nullptr);
      addrs.push_back(row.Address()->String());
    }
    EXPECT_EQ(addrs, c.addrs);
    EXPECT_EQ(Messages("DEBUG"), c.lines);
    EXPECT_EQ(lines_.size(), c.lines.size());
  }
}

TEST_F(Discovery, ProcessesWithTheSameBindings) {
  NamespacesOn();
  BindingsPtr c2 = getProcessBindingsNS(201, true, false);
  ASSERT_NE(c2, nullptr);
  EXPECT_THAT(getBindingsPIDs(c2.get(), false, false), ElementsAre(201u, 202u));
  BindingsPtr c1 = getProcessBindingsNS(200, true, false);
  EXPECT_THAT(getBindingsPIDs(c1.get(), false, false), ElementsAre(200u));
  EXPECT_THAT(getBindingsPIDs(c1.get(), true, false), ElementsAre(200u));
  BindingsPtr other = NewBindings({"0.0.0.0:8080"}, "HN=aaaaaaaaaaaa", false);
  EXPECT_TRUE(getBindingsPIDs(other.get(), false, false).empty());

  internal::mutableContext().hostNamespaceInode = 0;
  EXPECT_EQ(getProcessBindingsNS(200, false, false), nullptr);
  EXPECT_TRUE(getBindingsPIDs(c1.get(), false, false).empty());
}

TEST_F(Discovery, NamespaceIdentity) {
  EXPECT_EQ(getNetNamespaceInode(201), getNetNamespaceInode(202));
  EXPECT_NE(getNetNamespaceInode(200), getNetNamespaceInode(201));
  EXPECT_NE(getNetNamespaceInode(200), 0u);
  EXPECT_EQ(getNetNamespaceInode(999), 0u);  // no such process
  EXPECT_EQ(getNetNamespaceInode(100), getNetNamespaceInode(1));
}

TEST(EnableNamespaces, NeedsKernel3AndProcessOnesNamespace) {
  namespace fs = std::filesystem;
  const std::string saved_root = core::os::ProcRoot();
  const ns_inode saved_inode = context().hostNamespaceInode;
  char tmpl[] = "/tmp/bd-enable-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  core::os::SetProcRoot(root.string());
  struct {
    const char* release;  // nullptr: no release file
    const char* ns;       // "file", "dir" or nullptr: what 1/ns/net is
    bool on;
  } cases[] = {
      {"5.4.0-42-generic\n", "file", true},
      {"3.10.0-1160.el7.x86_64\n", "file", true},
      {"3.0.0", "file", true},
      {"2.6.32-754.el6.x86_64\n", "file", false},
      {"abc\n", "file", false},
      {nullptr, "file", false},
      {"5.4.0-42-generic\n", nullptr, false},
      {"5.4.0-42-generic\n", "dir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release ? c.release : "(none)") + " " + (c.ns ? c.ns : "(none)"));
    fs::remove_all(root / "sys");
    fs::remove_all(root / "1");
    if (c.release) {
      fs::create_directories(root / "sys/kernel");
      std::ofstream(root / "sys/kernel/osrelease") << c.release;
    }
    if (c.ns) {
      fs::create_directories(root / "1/ns");
      if (std::string(c.ns) == "dir")
        fs::create_directory(root / "1/ns/net");
      else
        std::ofstream(root / "1/ns/net") << "";
    }
    internal::mutableContext().hostNamespaceInode = 0;
    EnableNamespaces();
    if (c.on) {
      EXPECT_NE(context().hostNamespaceInode, 0u);
      EXPECT_EQ(context().hostNamespaceInode, getNetNamespaceInode(1));
    } else {
      EXPECT_EQ(context().hostNamespaceInode, 0u);
    }
  }
  // Once on, it stays as it is.
  internal::mutableContext().hostNamespaceInode = 77;
  EnableNamespaces();
  EXPECT_EQ(context().hostNamespaceInode, 77u);

  core::os::SetProcRoot(saved_root);
  internal::mutableContext().hostNamespaceInode = saved_inode;
  fs::remove_all(root);
}

}  // namespace
}  // namespace sys::ps
