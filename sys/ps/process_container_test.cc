/*
 * Checks both the container name and the exact failure message that come out of a process's
 * environment and control-group text. The fixture's tests take the whole route through
 * getContainerName, with real files under a temporary proc root. The CgroupPaths tests mostly skip
 * the file system and hand text to the parser, through NameFor or directly to
 * cgroupPathContainerName. One table of control-group files serves both the naming test and the
 * fuzz seeds, so a changed row changes its seed too. The fixture alters the process-wide proc root
 * and context, which is why it saves and restores both.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/os/fuzz_seeds_testing.h"
#include "core/os/proc_root.h"
#include "sys/privileged/ids.h"
#include "sys/ps/container_name.h"
#include "sys/ps/package.h"
#include "sys/ps/process_container.h"

namespace sys::ps {
namespace {

namespace fs = std::filesystem;

// 64 hex digits, with upper case only in the second group of sixteen. The name takes the first 12,
// so a case that accepts this id expects "HN=0123456789ab" and also shows that mixed case is a
// valid id.
const std::string kDockerId = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// A process directory 42 under a temporary proc root, with the files a case
// provides; a file given as nullopt is absent.
class ContainerName : public testing::Test {
 protected:
  void SetUp() override {
    initPackage();  // the local host names, which refuse LXC ids
    // mkdtemp writes the generated name over the X's, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/bd-container-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Both values are saved before they are overwritten below; the inode is read after
    // initPackage, so TearDown puts back the state that call left.
    saved_root_ = core::os::ProcRoot();
    saved_inode_ = context().hostNamespaceInode;
    core::os::SetProcRoot(root_);
    // getContainerName only compares this with 0, so any other value turns namespace support on
    // for the fixture.
    internal::mutableContext().hostNamespaceInode = 4026531840;
  }
  void TearDown() override {
    // The proc root and the context outlive the test, so later tests in the same process would
    // otherwise read from a directory that is gone.
    core::os::SetProcRoot(saved_root_);
    internal::mutableContext().hostNamespaceInode = saved_inode_;
    fs::remove_all(root_);
  }
  // Rebuilds directory 42 from nothing, so no file of the previous case survives. Absent and empty
  // differ: without an environ file the reason reads "environ not found", while an empty one gives
  // "environ.HOSTNAME not found". The same holds for cgroup, where an empty file yields the
  // "/docker/" and "/lxc/" reasons instead of "cgroup not found".
  void Write(const std::optional<std::string>& environ, const std::optional<std::string>& cgroup) {
    fs::path dir = fs::path(root_) / "42";
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (environ) std::ofstream(dir / "environ", std::ios::binary) << *environ;
    if (cgroup) std::ofstream(dir / "cgroup", std::ios::binary) << *cgroup;
  }

  std::string root_, saved_root_;
  ns_inode saved_inode_ = 0;
};

// Environments holding NUL bytes are built with an explicit length, because a plain literal would
// stop at the first NUL. The length counts the final NUL too: "A=1" and its NUL are 4 bytes,
// "HOSTNAME=" 9, the id 12 and the last NUL 1, 26 in all. Change the number together with the
// text.
TEST_F(ContainerName, NamesAndReasons) {
  using std::nullopt;
  // The start of the message when the environment was read but has no HOSTNAME. Its separator has
  // a space before the semicolon, unlike the "; " between the other reasons, and the comparison is
  // exact.
  const std::string none = "environ.HOSTNAME not found ; ";
  struct {
    const char* name;
    std::optional<std::string> environ, cgroup;
    std::string want_name;   // on success
    std::string want_error;  // on failure
  } cases[] = {
      {"host name", std::string("A=1\0HOSTNAME=0123456789AB\0", 26), nullopt, "HN=0123456789ab",
       ""},
      {"host name trimmed", std::string("HOSTNAME= 0123456789ab \0", 24), nullopt,
       "HN=0123456789ab", ""},
      {"docker after a non-hex host name", std::string("HOSTNAME=web-1\0", 15),
       "11:devices:/docker/" + kDockerId + "\n", "HN=0123456789ab", ""},
      {"plain namespace", std::string("PATH=/bin\0", 10), "5:devices:/\n0::/\n", "",
       none + "/docker/ not found; /lxc/ not found"},
      {"invalid host name, first entry wins",
       std::string("HOSTNAME=zzzzzzzzzzzz\0HOSTNAME=0123456789ab\0", 44), "", "",
       "invalid environ.HOSTNAME zzzzzzzzzzzz; /docker/ not found; /lxc/ not found"},
      {"no environ, no cgroup", nullopt, nullopt, "", "environ not found; cgroup not found"},
      {"no cgroup", std::string("X=1", 3), nullopt, "", none + "cgroup not found"},
      {"docker id 63", "", "11:devices:/docker/" + kDockerId.substr(1) + "\n", "",
       none + "docker id expected len 64: " + kDockerId.substr(1) + "; /lxc/ not found"},
      {"docker id not hex", "", "11:devices:/docker/" + kDockerId.substr(1) + "g\n", "",
       none + "docker id invalid hex: " + kDockerId.substr(1) + "g; /lxc/ not found"},
      {"docker hierarchy 0", "", "0:devices:/docker/" + kDockerId + "\n", "",
       none + "docker parse LN; /lxc/ not found"},
      {"docker hierarchy not a number", "", "x:devices:/docker/" + kDockerId + "\n", "",
       none + "docker parse LN; /lxc/ not found"},
      {"docker on a line of its own", "", "1:cpu:/\n:devices:/docker/" + kDockerId + "\n", "",
       none + "docker parse LN; /lxc/ not found"},
      {"docker at the very start", "", ":devices:/docker/" + kDockerId + "\n", "",
       none + "/docker/ not found; /lxc/ not found"},
      {"docker without line feed", "", "1:cpu:/\n11:devices:/docker/" + kDockerId, "",
       none + "docker parse EOL; /lxc/ not found"},
      {"a malformed devices line, then a good one the paths give", "",
       "11:devices:/docker/short\n12:devices:/docker/" + kDockerId + "\n", "HN=0123456789ab", ""},
      {"lxc id", "", "5:devices:/lxc/db1/system.slice/mysql.service\n", "",
       none + "/docker/ not found; LX=db1"},
      {"lxc id keeps its case", "", "5:devices:/lxc/DB1/system.slice/x.service\n", "",
       none + "/docker/ not found; LX=DB1"},
      {"lxc local host name", "", "5:devices:/lxc/localhost/system.slice/x.service\n", "",
       none + "/docker/ not found; lxc invalid id: localhost suffix: "
              "localhost/system.slice/x.service"},
      {"lxc blank id", "", "5:devices:/lxc/ /system.slice/x.service\n", "",
       none + "/docker/ not found; lxc invalid id:  suffix:  /system.slice/x.service"},
      {"lxc id with a colon", "", "5:devices:/lxc/a:b/system.slice/x\n", "",
       none + "/docker/ not found; lxc invalid id: a:b suffix: a:b/system.slice/x"},
      {"lxc other suffix", "", "5:devices:/lxc/db1/init.scope\n", "",
       none + "/docker/ not found; lxc invalid suffix: db1/init.scope"},
      {"lxc no slash", "", "5:devices:/lxc/db1\n", "",
       none + "/docker/ not found; lxc parse no '/' suffix: db1"},
      {"lxc leading slash", "", "5:devices:/lxc//system.slice/x\n", "",
       none + "/docker/ not found; lxc parse no '/' suffix: /system.slice/x"},
      {"lxc hierarchy", "", "-5:devices:/lxc/db1/system.slice/x\n", "",
       none + "/docker/ not found; lxc parse LN"},
      {"lxc without line feed", "", "5:devices:/lxc/db1/system.slice/x", "",
       none + "/docker/ not found; lxc parse EOL"},
      {"cgroup v2 path after a pod host name", std::string("HOSTNAME=web-1\0", 15),
       "0::/system.slice/docker-" + kDockerId + ".scope\n", "HN=0123456789ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.environ, c.cgroup);
    core::Result<std::string> got = getContainerName(42);
    // An empty want_error marks a case that must succeed; a row sets one of the two expectations
    // and leaves the other empty.
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want_name);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// The environment holds a valid id that would give "HN=0123456789ab", so the failure shows that
// the namespace check comes before any source is consulted.
TEST_F(ContainerName, NeedsNamespaceSupport) {
  Write(std::string("HOSTNAME=0123456789AB\0", 22), std::nullopt);
  internal::mutableContext().hostNamespaceInode = 0;
  core::Result<std::string> got = getContainerName(42);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no NS support");
}

// ---- The control-group paths, over text ----

const std::string kId = "4f2c9e1ab3d70c55e8f1a6b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6";
// A second id whose first 12 digits, 9a8b7c6d5e4f, differ from those of kId, 4f2c9e1ab3d7. In
// lines holding both, the resulting name tells which one was picked.
const std::string kOther = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b";
const std::string kUidDashes = "8f3a1c2e-5b4d-4e6f-9a7b-0c1d2e3f4a5b";
// The same digits as kUidDashes. In systemd slice names a dash separates levels of the hierarchy,
// so the uid is written there with underscores.
const std::string kUidUnderscores = "8f3a1c2e_5b4d_4e6f_9a7b_0c1d2e3f4a5b";
// A host name of 19 characters that is not a 12-digit id, so the outcome rests on the control
// groups. The length 39 counts both NULs.
const std::string kPodEnv = std::string("HOSTNAME=web-7d9f8c6b5-x2kqz\0PATH=/bin\0", 39);
// One part per source, in the order they are tried. The search through the paths adds no part of
// its own, so an unrecognised path leaves this text unchanged.
const std::string kPodReason =
    "invalid environ.HOSTNAME web-7d9f8c6b5-x2kqz; /docker/ not found; /lxc/ not found";

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char may hold; hence
  // the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Control-group files as runtimes write them. `want` is the name, empty
// when the process must stay nameless; `reason` (for the nameless) is the
// message when it differs from kPodReason.
struct CgroupCase {
  const char* slug;
  std::string cgroup;
  std::string want;
  std::string reason = kPodReason;
};

// Many rows are near misses of an accepted one. substr(1) drops a digit to make an id of 63, an
// added "0" makes one of 65, and both must stay nameless. So must a valid component on a line that
// lacks its line feed.
std::vector<CgroupCase> CgroupCases() {
  // Rows that also contain kOther still expect kId. In "nested_inner_wins" kId is the deeper
  // component; in "unified_line_first" it stands on the second line, but that is the "0::" line.
  const std::string name = "HN=" + kId.substr(0, 12);
  // Ends in "-pod" so that a uid and ".slice" appended to it complete the last slice's name.
  const std::string qosSlice = "/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod";
  return {
      {"docker_devices", "12:devices:/docker/" + kId + "\n", name},
      {"docker_systemd_v1", "11:devices:/system.slice/docker-" + kId + ".scope\n", name},
      {"docker_systemd_v2", "0::/system.slice/docker-" + kId + ".scope\n", name},
      {"containerd_burstable",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUidUnderscores +
           ".slice/cri-containerd-" + kId + ".scope\n",
       name},
      {"containerd_guaranteed",
       "0::/kubepods.slice/kubepods-pod" + kUidUnderscores + ".slice/cri-containerd-" + kId +
           ".scope\n",
       name},
      {"cgroupfs_besteffort", "4:devices:/kubepods/besteffort/pod" + kUidDashes + "/" + kId + "\n",
       name},
      {"cgroupfs_guaranteed", "4:devices:/kubepods/pod" + kUidDashes + "/" + kId + "\n", name},
      {"crio", "0::" + qosSlice + kUidUnderscores + ".slice/crio-" + kId + ".scope\n", name},
      {"crio_conmon", "0::" + qosSlice + kUidUnderscores + ".slice/crio-conmon-" + kId + ".scope\n",
       ""},
      {"libpod", "0::/machine.slice/libpod-" + kId + ".scope\n", name},
      {"libpod_conmon", "0::/machine.slice/libpod-conmon-" + kId + ".scope\n", ""},
      {"libpod_rootless",
       "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId + ".scope\n",
       name},
      {"nested_inner_wins",
       "0::/system.slice/docker-" + kOther + ".scope/kubepods/besteffort/pod" + kUidDashes + "/" +
           kId + "\n",
       name},
      {"service", "0::/system.slice/nginx.service\n", ""},
      {"session", "0::/user.slice/user-1000.slice/session-3.scope\n", ""},
      {"machine", "0::/machine.slice/machine-qemu\\x2d1\\x2dvm.scope\n", ""},
      {"runtime_id_63", "0::/system.slice/docker-" + kId.substr(1) + ".scope\n", ""},
      {"id_63_under_docker", "3:cpu:/docker/" + kId.substr(1) + "\n", ""},
      {"upper_case", "0::/system.slice/docker-" + Upper(kId) + ".scope\n", name},
      // The cgroupfs managers' layouts: the id alone or after a runtime's
      // prefix, at any depth.
      {"libpod_cgroupfs",
       "5:devices:/libpod_parent/libpod-" + kId + "\n0::/libpod_parent/libpod-" + kId + "\n", name},
      {"libpod_pod_cgroupfs", "0::/libpod_parent/" + kOther + "/libpod-" + kId + "\n", name},
      {"containerd_cgroupfs", "0::/default/" + kId + "\n", name},
      {"ecs", "3:cpu:/ecs/" + kOther.substr(0, 32) + "/" + kId + "\n", name},
      {"runc_id_path", "0::/" + kId + "\n", name},
      {"docker_cgroupfs_cpu", "3:cpu:/docker/" + kId + "\n", name},
      {"id_in_a_slice", "0::/system.slice/" + kId + "\n", name},
      {"pod_outside_kubepods", "0::/system.slice/pod" + kUidDashes + "/" + kId + "\n", name},
      {"id_63", "0::/default/" + kId.substr(1) + "\n", ""},
      {"id_65", "0::/default/" + kId + "0\n", ""},
      {"runtime_id_65", "0::/libpod_parent/libpod-" + kId + "0\n", ""},
      {"unit_instance", "0::/system.slice/system-sync.slice/sync@" + kId + ".service\n", ""},
      {"unknown_runtime", "0::/system.slice/runc-" + kId + ".scope\n", ""},
      {"libpod_conmon_cgroupfs", "0::/libpod_parent/libpod-conmon-" + kId + "\n", ""},
      {"monitor_under_an_id", "0::/libpod_parent/" + kOther + "/libpod-conmon-" + kId + "\n", ""},
      {"unified_line_first",
       "3:cpu:/docker/" + kOther + "\n0::/system.slice/docker-" + kId + ".scope\n", name},
      {"hybrid_v1_lines", "9:name=systemd:/system.slice/docker-" + kId + ".scope\n0::/\n", name},
      {"line_without_feed", "0::/machine.slice/libpod-" + kId + ".scope", ""},
      // The devices line keeps its place before the paths: a name it gives
      // stays, and its complaint stays in the reason.
      {"devices_line_wins",
       "0::/system.slice/docker-" + kOther + ".scope\n12:devices:/docker/" + kId + "\n", name},
      {"devices_line_malformed_then_path",
       "12:devices:/docker/short\n0::/system.slice/docker-" + kId + ".scope\n", name},
      {"devices_line_malformed", "12:devices:/docker/short\n0::/system.slice/nginx.service\n", "",
       "invalid environ.HOSTNAME web-7d9f8c6b5-x2kqz; docker id expected len 64: short; "
       "/lxc/ not found"},
      {"lxc_explains", "5:devices:/lxc/db1/system.slice/x.service\n0::/\n", "",
       "invalid environ.HOSTNAME web-7d9f8c6b5-x2kqz; /docker/ not found; LX=db1"},
  };
}

// Stands in for the context's localHostNames, which keeps these tests independent of the machine's
// own names.
const std::set<std::string, std::less<>> kLocal = {"", "localhost"};

// Does the work of getContainerName without files or context: nullopt plays an unreadable source.
// It passes the whole environment block, where getContainerName passes at most one HOSTNAME entry.
// `reads`, if given, counts how often the control groups are asked for.
core::Result<std::string> NameFor(const std::optional<std::string>& environ,
                                  const std::optional<std::string>& cgroup, int* reads = nullptr) {
  // Only a view of the caller's text, which lives until the call returns; the result owns its
  // string.
  std::optional<std::string_view> env;
  if (environ) env = *environ;
  return internal::containerNameFromTexts(
      env,
      [&] {
        if (reads) ++*reads;
        return cgroup;
      },
      kLocal);
}

// The environment is the same for every row, so differences in the outcome come from the
// control-group text alone.
TEST(CgroupPaths, NamesFromRealWorldLines) {
  for (const CgroupCase& c : CgroupCases()) {
    SCOPED_TRACE(c.slug);
    core::Result<std::string> got = NameFor(kPodEnv, c.cgroup);
    if (!c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.reason);  // byte for byte as before
    }
  }
}

// Every runtime of the table names a container by its "<runtime>-<id>"
// component, systemd's ".scope" form or not, and its monitor names none; a
// prefix outside the table names none either.
TEST(CgroupPaths, EveryRuntimeOfTheTable) {
  const std::string name = "HN=" + kId.substr(0, 12);
  for (std::string_view runtime : internal::kRuntimePrefixes) {
    const std::string r(runtime);
    SCOPED_TRACE(r);
    EXPECT_EQ(internal::cgroupPathContainerName("0::/x.slice/" + r + "-" + kId + ".scope\n"), name);
    EXPECT_EQ(internal::cgroupPathContainerName("0::/parent/" + r + "-" + kId + "\n"), name);
    EXPECT_EQ(internal::cgroupPathContainerName("0::/x.slice/" + r + "-conmon-" + kId + ".scope\n"),
              std::nullopt);
  }
  // The id and the ".scope" form are valid here, so only the prefix can be the cause. Adding
  // "runc" to the table would break this check and the "unknown_runtime" row.
  EXPECT_EQ(internal::cgroupPathContainerName("0::/x.slice/runc-" + kId + ".scope\n"),
            std::nullopt);
}

// The README's list of the prefixes that name a container is the table's.
TEST(CgroupPaths, TheReadmeListsTheRuntimesOfTheTable) {
  std::ifstream in(ZR_TESTDATA_DIR "/../../../README.md");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  std::string readme = text.str();
  // Line feeds become spaces so that the phrases searched for below are found even where the text
  // wraps between words.
  for (char& c : readme) c = c == '\n' ? ' ' : c;
  const std::string lead = "The first component that is ";
  const size_t from = readme.find(lead);
  ASSERT_NE(from, std::string::npos);
  // Searched from the lead phrase on, so an earlier occurrence does not count. Rewording either
  // phrase in the README fails the test.
  const size_t to = readme.find("and 64 hex digits", from);
  ASSERT_NE(to, std::string::npos);
  std::set<std::string> listed;
  const std::string list = readme.substr(from + lead.size(), to - from - lead.size());
  // Takes backticks in pairs, `at` opening and `end` closing. For "`docker-`, `crio-`" the first
  // pair is 0 and 8 and gives "docker-"; the search then resumes at 9 and finds the next opening
  // one at 11.
  for (size_t at = list.find('`'); at != std::string::npos; at = list.find('`', at + 1)) {
    const size_t end = list.find('`', at + 1);
    ASSERT_NE(end, std::string::npos);
    listed.insert(list.substr(at + 1, end - at - 1));
    // Skips the closing backtick; otherwise it would count as an opening one and the text between
    // two entries would be listed.
    at = end;
  }
  std::set<std::string> table;
  for (std::string_view runtime : internal::kRuntimePrefixes)
    table.insert(std::string(runtime) + "-");
  // Equality of sets catches a prefix missing on either side, while order and repetition in the
  // README do not matter.
  EXPECT_EQ(listed, table);
}

// The host name's id differs from the one in the path, so the name shows its source, and the count
// shows that the control groups are read at most once and not at all when the host name suffices.
TEST(CgroupPaths, HostNameComesFirst) {
  const std::string path = "0::/system.slice/docker-" + kId + ".scope\n";
  const std::string fromPath = "HN=" + kId.substr(0, 12);
  struct {
    const char* name;
    std::optional<std::string> environ;
    std::string want;
    int reads;
  } cases[] = {
      {"valid id wins without reading", std::string("HOSTNAME=ABCDEF012345\0", 22),
       "HN=abcdef012345", 0},
      {"pod name", kPodEnv, fromPath, 1},
      {"no HOSTNAME", std::string("PATH=/bin\0", 10), fromPath, 1},
      {"no environ", std::nullopt, fromPath, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    core::Result<std::string> got = NameFor(c.environ, path, &reads);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(reads, c.reads);
  }
  // With the control groups unreadable, a single "cgroup not found" takes the place of the
  // separate "/docker/" and "/lxc/" reasons.
  core::Result<std::string> unreadable = NameFor(kPodEnv, std::nullopt);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(),
            "invalid environ.HOSTNAME web-7d9f8c6b5-x2kqz; cgroup not found");
}

// The seeds of fuzz/container_fuzz, one per fixture: a flags byte (1: the
// environment was read, 2: the control-group file was read), the
// environment, a 0xff byte and the control-group file. The test fails when
// a committed seed differs; DZ_WRITE_FUZZ_CORPUS=1 rewrites them.
TEST(CgroupPaths, FuzzSeedsAreCurrent) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(ZR_TESTDATA_DIR).parent_path().parent_path().parent_path();
  fs::path dir = root / "fuzz" / "corpus" / "container";
  std::vector<std::pair<std::string, std::string>> seeds;
  for (const CgroupCase& c : CgroupCases()) {
    // Flags 3 is 1 + 2: both sources were read.
    seeds.emplace_back(c.slug, "\x03" + kPodEnv + "\xff" + c.cgroup);
  }
  const std::string devices = "12:devices:/docker/" + kId + "\n";
  // 24 bytes: the flags byte, 22 for the entry with its NUL, and the 0xff separator. Without the
  // length the literal would end at the NUL and lose the separator.
  seeds.emplace_back("hostname_id", std::string("\x03HOSTNAME=0123456789AB\0\xff", 24) + devices);
  // Flags 2 marks the environment as unread, which is different from one that was read and is
  // empty, as in "lxc_local" below.
  seeds.emplace_back("no_environ", "\x02\xff" + devices);
  seeds.emplace_back("no_cgroup", "\x01" + kPodEnv + "\xff");
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and the "5" of the next part would become part of it.
  seeds.emplace_back("lxc_local",
                     "\x03\xff"
                     "5:devices:/lxc/localhost/system.slice/x.service\n");
  core::os::ExpectFuzzSeedsCurrent(dir, seeds);
}

}  // namespace
}  // namespace sys::ps
