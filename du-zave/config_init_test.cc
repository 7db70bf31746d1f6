#include "du-zave/config_init.h"

#include <gtest/gtest.h>

#include <string>

#include "config/test_util.h"

namespace du_zave {
namespace {

// -license writes and ends the process through the record's ProcessIO, as
// the standard printing switches do, so a fake process sees all of it.
TEST(ConfigInit, LicenseGoesThroughTheProcessSeam) {
  config::testing::FakeProcess proc;
  proc.args = {"-license"};
  ProgramConfig().SetProcessIO(proc.io());
  configInit();
  EXPECT_EQ(proc.out.str(), std::string(kTermsNotice) + "\n");
  EXPECT_EQ(proc.exit_status, 0);
}

}  // namespace
}  // namespace du_zave
