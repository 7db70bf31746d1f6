#include "du-zave/config_init.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/test_util.h"

namespace du_zave {
namespace {

// A record of the helper's, set up by configInit on a fake process.
struct Helper {
  std::unique_ptr<config::Config> cfg = NewProgramConfig();
  config::testing::FakeProcess proc;

  explicit Helper(std::vector<std::string> args) {
    proc.args = std::move(args);
    cfg->SetProcessIO(proc.io());
    configInit(*cfg);
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// -license writes and ends the process through the record's ProcessIO, as
// the standard printing switches do, so a fake process sees all of it.
TEST(ConfigInit, LicenseGoesThroughTheProcessSeam) {
  Helper run({"-license"});
  EXPECT_EQ(run.proc.out.str(), std::string(kTermsNotice) + "\n");
  EXPECT_EQ(run.proc.exit_status, 0);
}

// The one place that holds the whole -help text: testdata/help.txt, which
// the end-to-end tests compare the real binary's -help with. A new option
// changes that file and nothing else.
TEST(ConfigInit, HelpPrintsTheGoldenText) {
  Helper run({"-help"});
  EXPECT_EQ(run.proc.out.str(), ReadFile(ZR_TESTDATA_DIR "/help.txt"));
  EXPECT_EQ(run.proc.exit_status, 0);
}

// Each record has its own "license" switch: a record set up after another
// one defines nothing twice and starts with the switch off.
TEST(ConfigInit, EveryRecordHasItsOwnSwitch) {
  Helper first({"-license"});
  Helper second({});
  EXPECT_EQ(second.proc.out.str(), "");
  EXPECT_FALSE(second.proc.exit_status);
  ASSERT_NE(second.cfg->FlagSet->Lookup("license"), nullptr);
  EXPECT_EQ(second.cfg->FlagSet->Lookup("license")->value->String(), "false");
}

}  // namespace
}  // namespace du_zave
