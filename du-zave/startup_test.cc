/*
 * Blanks parts of the discovery context, runs StartUp once and checks that they are filled in
 * again, that the arguments, executable path and configuration record are in place, and that
 * nothing was logged.
 */
#include "du-zave/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "core/os/readlink.h"
#include "du-zave/build_info.h"
#include "du-zave/config_init.h"
#include "du-zave/guards.h"
#include "log/log.h"
#include "sys/privileged/ids.h"
#include "sys/ps/fd_count.h"
#include "sys/ps/io_stats.h"
#include "sys/ps/namespaces.h"
#include "sys/ps/package.h"

namespace du_zave {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(StartUp, RunsTheWorkBeforeMainSilently) {
  std::vector<std::string> lines;
  logging::SetSinkForTest([&lines](std::string_view l) { lines.emplace_back(l); });
  const sys::ps::ns_inode savedInode = sys::ps::context().hostNamespaceInode;
  // Cleared so that values left by an earlier start-up in this process cannot satisfy the checks
  // below.
  sys::ps::internal::mutableContext().localHostNames.clear();
  sys::ps::internal::mutableContext().hostNamespaceInode = 0;
  sys::ps::internal::mutableContext().ioStatsSupported = false;
  sys::ps::internal::mutableContext().dentCountWorks = false;

  // A named string gives argv a writable buffer that outlives the call.
  std::string arg = "-license";
  char* argv[] = {const_cast<char*>("du-zave"), arg.data(), nullptr};
  StartUp(2, argv);
  // The sink holds a reference to the local `lines`, so it must be removed before the test
  // returns.
  logging::SetSinkForTest(nullptr);
  EXPECT_THAT(lines, ::testing::IsEmpty());

  // The arguments after the program name, for the configuration's Parse.
  core::Result<std::vector<std::string>> args = config::ProcessIO::Real().args();
  // Done before the first ASSERT, which leaves the test on failure and would skip it.
  config::SaveOwnArgs(0, nullptr);
  ASSERT_TRUE(args.ok()) << args.error().message();
  EXPECT_THAT(*args, ElementsAre("-license"));

  // Binding discovery's package start-up.
  EXPECT_EQ(sys::ps::context().localHostNames.count("localhost"), 1u);
  EXPECT_EQ(sys::ps::context().hostNamespaceInode, sys::ps::getNetNamespaceInode(1));
  EXPECT_TRUE(sys::ps::context().ioStatsSupported);
  EXPECT_TRUE(sys::ps::context().dentCountWorks);
  // Reached even when the checks above fail, since EXPECT does not return.
  sys::ps::internal::mutableContext().hostNamespaceInode = savedInode;

  // The executable path and the record's identity.
  core::Result<std::string> exe = core::os::Readlink("/proc/self/exe");
  ASSERT_TRUE(exe.ok());
  ASSERT_TRUE(executablePath().ok());
  EXPECT_EQ(*executablePath(), *exe);
  EXPECT_EQ(ProgramConfig().Name, "du-zave");
  // The release comes from the build (debian/changelog); the end-to-end tests
  // hold -version to that file.
  EXPECT_EQ(ProgramConfig().Version, std::string(kRelease));
  // The pattern must match the whole text: "1.8.283" passes, "1.8" does not.
  EXPECT_THAT(ProgramConfig().Version, MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_THAT(ProgramConfig().BuildVersion, StartsWith("# Built "));
}

}  // namespace
}  // namespace du_zave
