/*
 * Checks the bind record, the socket link pattern, the local host names, the start-up work and the
 * inode index. The host name and start-up tests act on the process-wide context that initPackage
 * fills, so changes made there can reach later tests. The index tests feed ListenIndex from a
 * fixture, from rows built by hand and from a generated file. They check the row count as well as
 * the row kept, because discovery takes an address only when exactly one row holds the inode.
 */
#include "sys/ps/bindings.h"
#include "sys/privileged/ids.h"
#include "sys/ps/fd_count.h"
#include "sys/ps/io_stats.h"
#include "sys/ps/listen_index.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/open_files.h"
#include "sys/ps/package.h"
#include "sys/ps/socket_table.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

namespace sys::ps {
namespace {

using List = std::vector<std::string>;

TEST(SanitizedBinds, NormalisesSortsAndIsAllOrNothing) {
  struct {
    List in;
    bool sort;
    List want;
  } cases[] = {
      {{}, true, {}},
      {{}, false, {}},
      {{"127.0.0.1:80", "not-an-address"}, false, {}},
      {{"127.0.0.1:80", "not-an-address"}, true, {}},
      {{"not-an-address", "127.0.0.1:80"}, false, {}},
      {{"[::]:80", "0.0.0.0:80", "10.0.0.1:5432"},
       true,
       {"0.0.0.0:80", "10.0.0.1:5432", "[::]:80"}},
      {{"[::]:80", "0.0.0.0:80", "10.0.0.1:5432"},
       false,
       {"[::]:80", "0.0.0.0:80", "10.0.0.1:5432"}},
      {{"0.0.0.0:80", "0.0.0.0:80"}, true, {"0.0.0.0:80", "0.0.0.0:80"}},
      {{"0.0.0.0:80", "0.0.0.0:80"}, false, {"0.0.0.0:80", "0.0.0.0:80"}},
      {{"[::ffff:10.0.0.1]:80"}, false, {"10.0.0.1:80"}},
      {{"0.0.0.0:05432", "[::1]:22"}, false, {"0.0.0.0:5432", "[::1]:22"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in) + (c.sort ? " sorted" : " unsorted"));
    EXPECT_EQ(internal::sanitizedBinds(c.in, c.sort), c.want);
    BindingsPtr b = NewBindings(c.in, "HN=0123456789ab", c.sort);
    // An empty list gives no record even though a namespace was passed.
    if (c.want.empty()) {
      EXPECT_EQ(b, nullptr);
    } else {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->GetRawBinds(), c.want);
      EXPECT_EQ(b->GetNamespace(), "HN=0123456789ab");
    }
  }
}

TEST(Bindings, TextForm) {
  BindingsPtr inNs = NewBindings({"0.0.0.0:80", "[::]:80"}, "HN=0123456789ab", false);
  BindingsPtr onHost = NewBindings({"0.0.0.0:80", "[::]:80"}, "", false);
  // Stops the test here if either record is null, since the lines below dereference both.
  ASSERT_TRUE(inNs && onHost);
  EXPECT_EQ(inNs->String(), "HN=0123456789ab@(0.0.0.0:80,[::]:80)");
  EXPECT_EQ(inNs->GetBinds(), "0.0.0.0:80,[::]:80");
  EXPECT_EQ(onHost->String(), "0.0.0.0:80,[::]:80");
  EXPECT_EQ(String(nullptr), "");
}

TEST(Bindings, EqualAndContains) {
  // Unsorted, so each record keeps the order given. With sorting, ab and ba would have the same
  // text and the order cases would test nothing.
  auto make = [](List binds, std::string ns) { return NewBindings(binds, std::move(ns), false); };
  BindingsPtr abc = make({"1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3"}, "HN=0123456789ab");
  BindingsPtr ca = make({"3.3.3.3:3", "1.1.1.1:1"}, "HN=0123456789ab");
  BindingsPtr caOther = make({"3.3.3.3:3", "1.1.1.1:1"}, "HN=aaaaaaaaaaaa");
  BindingsPtr ab = make({"1.1.1.1:1", "2.2.2.2:2"}, "");
  BindingsPtr ba = make({"2.2.2.2:2", "1.1.1.1:1"}, "");
  BindingsPtr ab2 = make({"1.1.1.1:1", "2.2.2.2:2"}, "");
  // "1.2.3.4:80" is a substring of "11.2.3.4:80" but not an entry of it.
  BindingsPtr outer = make({"11.2.3.4:80", "5.5.5.5:5"}, "");
  BindingsPtr inner = make({"1.2.3.4:80"}, "");

  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_TRUE(ab->Equal(ab2.get()));
  EXPECT_FALSE(ab->Equal(ba.get()));
  EXPECT_FALSE(ab->Equal(nullptr));

  // The raw pointers stay valid because the shared pointers above live until the end of the test.
  struct {
    const char* name;
    const Bindings* a;
    const Bindings* b;
    bool want;
  } cases[] = {
      {"subset, other order", abc.get(), ca.get(), true},
      {"other namespace", abc.get(), caOther.get(), false},
      {"same count decides by equality", ab.get(), ba.get(), false},
      {"same count, equal", ab.get(), ab2.get(), true},
      {"fewer entries", ca.get(), abc.get(), false},
      {"exact entries only", outer.get(), inner.get(), false},
      {"none contains none", nullptr, nullptr, true},
      {"record does not contain none", ab.get(), nullptr, false},
      {"none does not contain a record", nullptr, ab.get(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contains(c.a, c.b), c.want);
  }
}

// A match yields only the digits between the brackets. It needs the exact lower-case prefix at the
// start, at least one digit and the closing bracket.
TEST(SocketLinkPattern, AcceptsOnlySocketTargets) {
  struct {
    const char* target;
    std::optional<std::string_view> want;
  } cases[] = {
      {"socket:[23941]", "23941"},   {"socket:[7]trailing", "7"},  // only the start is anchored
      {"socket:[]", std::nullopt},   {"socket:[12", std::nullopt},
      {"socket:[1a]", std::nullopt}, {"socket:[-1]", std::nullopt},
      {" socket:[1]", std::nullopt}, {"Socket:[1]", std::nullopt},
      {"pipe:[77]", std::nullopt},   {"anon_inode:[eventfd]", std::nullopt},
      {"/dev/null", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(socketLinkPattern.Match(c.target), c.want);
  }
}

TEST(LocalHostNames, FixedEntriesAndHostName) {
  initPackage();
  for (const char* name : {"", "localhost", "localhost.localdomain", "127.0.0.1", "localhost6",
                           "localhost6.localdomain6", "ip6-localhost", "ip6-loopback",
                           "ip6-localnet", "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters"}) {
    EXPECT_EQ(context().localHostNames.count(name), 1u) << name;
  }
  // The host's own name, added at start-up.
  char own[256] = {};
  // The last byte is left out of the size, so the zeroed buffer stays terminated even if the name
  // is cut.
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  std::string lower = own;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(context().localHostNames.count(lower), 1u) << lower;

  // The name is expected to be stored trimmed and in lower case.
  internal::addHostName(" DB-Host-1 \n");
  EXPECT_EQ(context().localHostNames.count("db-host-1"), 1u);
  // The table is shared by the whole process, so the extra name is taken out again.
  internal::mutableContext().localHostNames.erase("db-host-1");
}

TEST(LocalHostNames, HostNameOfTheLongestLegalLength) {
  // In a UTS namespace of its own, a child sets a 64-character host name
  // and runs the start-up work again; the namespace ends with it.
  const std::string name = "Host-" + std::string(HOST_NAME_MAX - 10, 'n') + "-Long";
  // HOST_NAME_MAX is 64 on Linux, so the name has 5 + 54 + 5 = 64 characters.
  ASSERT_EQ(name.size(), 64u);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Must come before sethostname, which would otherwise rename the machine itself. It needs
    // privileges, so its failure has an exit status of its own.
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(2);
    if (::sethostname(name.data(), name.size()) != 0) ::_exit(3);
    initPackage();
    // The name must be found in lower case. The expected size of 13 is the twelve fixed entries of
    // the test above plus this name, which leaves no room for an extra entry.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ::_exit(context().localHostNames.count(lower) == 1 && context().localHostNames.size() == 13
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only a refused namespace skips the test; status 3, a failed sethostname, goes on to the check
  // below and fails it.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no UTS namespace for this user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the 64-character host name is not a local name";
}

TEST(PackageStartUp, FillsTheTablesAndRunsTheProbes) {
  // From cleared tables and switches, the one call fills them.
  const ns_inode savedInode = context().hostNamespaceInode;
  internal::mutableContext().localHostNames.clear();
  // With an old value left in place, the comparison after initPackage could pass without the probe
  // having run.
  internal::mutableContext().hostNamespaceInode = 0;
  internal::mutableContext().ioStatsSupported = false;
  internal::mutableContext().dentCountWorks = false;
  initPackage();
  EXPECT_EQ(context().localHostNames.count("localhost"), 1u);
  // This kernel is newer than 3.0.0, so process 1's namespace decides.
  EXPECT_EQ(context().hostNamespaceInode, getNetNamespaceInode(1));
  // Reading the test's own counters and counting its own descriptors work.
  EXPECT_TRUE(context().ioStatsSupported);
  EXPECT_TRUE(context().dentCountWorks);
  internal::mutableContext().hostNamespaceInode = savedInode;
}

TEST(ListenIndex, CountsRowsPerInodeAndKeepsTheFirst) {
  // Built on the fixture's host table: inode 1005 has two listening rows.
  // (Reading the table itself is covered by proc_files_test.cc.)
  SocketTable t = getSocketsData(ZR_TESTDATA_DIR "/bindings/proc/net/tcp");
  ListenIndex index(listenTableFrom(t));
  EXPECT_EQ(index.size(), 5u);
  EXPECT_EQ(index.Find("1005").count, 2u);
  ASSERT_NE(index.Find("1005").row, nullptr);
  EXPECT_EQ(index.Find("1005").Column(), "0100007F:0050");
  EXPECT_EQ(index.Find("1001").count, 1u);
  EXPECT_EQ(index.Find("1003").count, 0u);  // established, not listening
  // A prefix of 1005 and the other inodes must not match; whole numbers are compared.
  EXPECT_EQ(index.Find("100").count, 0u);
  // An empty table still gets eight slots, all free, so the lookup ends at the first one.
  EXPECT_EQ(ListenIndex(ListenTable()).Find("1").count, 0u);
}

TEST(ListenIndex, InodeTextsThatAreNotPlainNumbersMatchAsText) {
  // The kernel never prints such inodes; a fixture may. Text equality
  // decides, as it does between the columns of the text tables.
  ListenTable t;
  // The last text is larger than a 64-bit number can hold. The leading zero keeps "0123" apart
  // from "123": read as a number, it would raise the count for "123" from 1 to 3.
  for (std::string_view inode : {"0123", "123", "0123", "99999999999999999999"}) {
    std::vector<std::string_view> row = {
        "0:", "0100007F:0050", "00000000:0000", "0A", "0", "0", "0", "0", "0", inode};
    t.AddTextRow(row.data(), row.size());
  }
  ListenIndex index(std::move(t));
  EXPECT_EQ(index.Find("0123").count, 2u);
  EXPECT_EQ(index.Find("123").count, 1u);
  EXPECT_EQ(index.Find("99999999999999999999").count, 1u);
  EXPECT_EQ(index.Find("00123").count, 0u);
  // Only an index with rows from the dump records a wide inode. These rows are text, so even the
  // 20-digit lookup leaves the flag unset.
  EXPECT_FALSE(index.sawWideInode());
}

TEST(ListenIndex, FindsEveryInodeOfALargeTable) {
  // Enough rows to make probe chains; every third inode appears twice.
  std::string path = testing::TempDir() + "bd_listen_index_tcp";
  {
    // The enclosing block closes the stream, so all rows are on disk before the file is read.
    std::ofstream f(path);
    f << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode\n";
    for (int i = 0; i < 6000; ++i) {
      // Rows 0, 1, 2 and 3 get inodes 100000, 100001, 100001 and 100003, so 100002 is missing.
      int inode = 100000 + (i % 3 == 2 ? i - 1 : i);
      // Each row has its own port, which later tells which of two rows was kept. The port is
      // written in hex as in the kernel's table, and the stream goes back to decimal for the
      // inode.
      f << i << ": 0100007F:" << std::hex << (1000 + i) << std::dec
        << " 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 " << inode
        << " 1 0000000000000000 100 0 0 10 0\n";
    }
  }
  // The index picks 8192 slots, the first power of two whose triple reaches 4 * 6000. The 4000
  // different inodes fill about half of them.
  ListenIndex index(listenTableFrom(getSocketsData(path)));
  std::remove(path.c_str());
  // The size counts rows, not different inodes.
  ASSERT_EQ(index.size(), 6000u);
  for (int i = 0; i < 6000; ++i) {
    std::string inode = std::to_string(100000 + i);
    // Follows the inode rule above: 100000 is held by one row, 100001 by two and 100002 by none.
    size_t want = i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 0;
    ASSERT_EQ(index.Find(inode).count, want) << inode;
    if (want) {
      EXPECT_EQ(index.Find(inode).row->inode, static_cast<uint64_t>(100000 + i));
      // Inode 100001 is in rows 1 and 2 with ports 1001 and 1002; the expected 1001 shows that the
      // later row did not replace the first.
      EXPECT_EQ(index.Find(inode).Address()->port, 1000 + i);  // the first row
    }
  }
  EXPECT_EQ(index.Find("99999").count, 0u);
  // Empty text is not a number, and with no text inodes in this table the lookup returns an empty
  // hit without a scan.
  EXPECT_EQ(index.Find("").count, 0u);
}

}  // namespace
}  // namespace sys::ps
