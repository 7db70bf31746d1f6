#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/os/proc_root.h"
#include "sys/ps/bindings.h"

namespace ps {
namespace {

namespace fs = std::filesystem;

// 64 hex digits, some in upper case, so an accepted id shows that case does not matter. Its first
// 12 digits give HN=0123456789ab; cases that need 63 digits drop the first character.
const std::string kDockerId = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// A process directory 42 under a temporary proc root, with the files a case
// provides; a file given as nullopt is absent.
class ContainerName : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bd-container-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    saved_root_ = core::os::ProcRoot();
    saved_inode_ = hostNamespaceInode;
    core::os::SetProcRoot(root_);
    hostNamespaceInode = 4026531840;
  }
  void TearDown() override {
    core::os::SetProcRoot(saved_root_);
    hostNamespaceInode = saved_inode_;
    fs::remove_all(root_);
  }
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

TEST_F(ContainerName, NamesAndReasons) {
  using std::nullopt;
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
      {"only the first docker line", "",
       "11:devices:/docker/short\n12:devices:/docker/" + kDockerId + "\n", "",
       none + "docker id expected len 64: short; /lxc/ not found"},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.environ, c.cgroup);
    core::Result<std::string> got = getContainerName(42);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want_name);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// The environment holds a perfectly good id, so the failure can only come from the switch, which
// is tested before either file is looked at.
TEST_F(ContainerName, NeedsNamespaceSupport) {
  Write(std::string("HOSTNAME=0123456789AB\0", 22), std::nullopt);
  hostNamespaceInode = 0;
  core::Result<std::string> got = getContainerName(42);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "no NS support");
}

}  // namespace
}  // namespace ps
