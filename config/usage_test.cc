// The usage text and the JSON description.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/test_util.h"

namespace config {
namespace {

using testing::FakeProcess;

// Holds a record with the built-in options plus a hidden one of its own, on a fake process that
// captures output and exit status.
class UsageTest : public ::testing::Test {
 protected:
  UsageTest() {
    cfg.Name = "du-zave";
    cfg.Version = "1.8.283";
    cfg.Synopsis = "Tarnwick's Process Helper.";
    cfg.EnvPrefix = "ZR";
    cfg.BuildVersion = "# Built now";
    cfg.SetProcessIO(proc.io());
    cfg.Init();
    cfg.Hide("license");
    cfg.FlagSet->DefineSwitch(&license, "license", false, "Print the usage terms of this program");
  }
  std::string Usage(bool show_hidden) {
    // Clears earlier output, so each call returns just its own text.
    proc.out.str("");
    cfg.Usage(show_hidden);
    return proc.out.str();
  }

  FakeProcess proc;
  // cfg keeps callbacks and a stream pointer into proc, so proc is declared first and outlives it.
  Config cfg;
  bool license = false;
};

// The hidden options h, build-version and license are missing. Help is "false" as a default above
// but "true" below, since parsing the switch set it before the text was printed.
const char kHelpOutput[] =
    "du-zave is Tarnwick's Process Helper.\n"
    "\n"
    "  -config-file=\"\"              Read configuration from this array of files\n"
    "  -help=\"false\"                Show this usage message\n"
    "  -help-json=\"false\"           Show this usage message as JSON\n"
    "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
    "  -version=\"false\"             Show version and exit\n"
    "\n"
    "  Flag                         Current value\n"
    "--------------------------------------------\n"
    "  -config-file                 \"\"\n"
    "  -help                        \"true\"\n"
    "  -help-json                   \"false\"\n"
    "  -parameter-store-prefix      \"\"\n"
    "  -version                     \"false\"\n";

// Without hidden options there is no scope member, and current values do not appear: help still
// shows its default "false".
const char kHelpJson[] =
    R"({"name":"du-zave","version":"1.8.283","synopsis":"Tarnwick's Process Helper.",)"
    R"("buildVersion":"# Built now","options":[)"
    R"({"name":"config-file","description":"Read configuration from this array of files","default":""},)"
    R"({"name":"help","description":"Show this usage message","default":"false"},)"
    R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
    R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
    R"({"name":"version","description":"Show version and exit","default":"false"}]})"
    "\n";

TEST_F(UsageTest, HelpFromParse) {
  proc.args = {"-help"};
  EXPECT_TRUE(cfg.Parse().ok());
  // The fake exit only records the status and returns, so Parse comes back to the test and its
  // result can be checked.
  EXPECT_EQ(proc.exit_status, 0);
  EXPECT_EQ(proc.out.str(), kHelpOutput);
}

TEST_F(UsageTest, HelpJsonFromParse) {
  proc.args = {"-help-json"};
  EXPECT_TRUE(cfg.Parse().ok());
  EXPECT_EQ(proc.exit_status, 0);
  EXPECT_EQ(proc.out.str(), kHelpJson);
}

TEST_F(UsageTest, ShowHiddenListsHiddenOptionsWithCurrentValues) {
  // Changes the current value only, so -h shows "false" in the upper list and "true" in the lower
  // one.
  ASSERT_TRUE(cfg.FlagSet->Set("h", "true").ok());
  std::string out = Usage(true);
  EXPECT_THAT(
      out, ::testing::HasSubstr("  -build-version=\"false\"       Show build version and exit\n"));
  EXPECT_THAT(out,
              ::testing::HasSubstr("  -h=\"false\"                   Show this usage message\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("  -h                           \"true\"\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("  -license                     \"false\"\n"));
  EXPECT_EQ(Usage(false).find("license"), std::string::npos);
}

TEST_F(UsageTest, LayoutOfLongNamesQuotedDefaultsAndSensitiveValues) {
  FakeProcess p;
  Config c;
  c.Name = "p";
  c.SetProcessIO(p.io());
  c.FlagSet = std::make_unique<OptionSet>("p");
  bool b = false;
  std::string t, secret, wide;
  c.FlagSet->DefineSwitch(&b, "a-twenty-char-switch", false, "long");  // 20 characters
  c.FlagSet->DefineSwitch(&b, "nineteen-char-swtch", false, "fits");
  c.FlagSet->DefineText(&t, "quote", "say \"hi\"\n", "quoted");
  c.FlagSet->DefineText(&secret, "token", "visible default", "a secret");
  // 22 characters in 34 bytes: it fits the column.
  c.FlagSet->DefineText(&wide, "utf8",
                        "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                        "wide");
  c.MarkSensitive("token");
  c.Hide("not-an-option");
  ASSERT_TRUE(c.FlagSet->Set("token", "s3cr3t").ok());
  ASSERT_TRUE(c.FlagSet->Set("a-twenty-char-switch", "true").ok());
  c.Usage(false);
  EXPECT_EQ(p.out.str(),
            "p is \n"
            "\n"
            "  -a-twenty-char-switch=\"false\"\n"
            "                               long\n"
            "  -nineteen-char-swtch=\"false\" fits\n"
            "  -quote=\"say \\\"hi\\\"\\n\"        quoted\n"
            "  -token=\"visible default\"     a secret\n"
            "  -utf8=\"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\"  "
            "       wide\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -a-twenty-char-switch        \"true\"\n"
            "  -nineteen-char-swtch         \"true\"\n"
            "  -quote                       \"say \\\"hi\\\"\\n\"\n"
            "  -token                       \"<sensitive>\"\n"
            "  -utf8                        "
            "\"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\"\n");
  core::Result<std::string> json = c.marshal(false);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("default":"say \"hi\"\n")"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("default":"visible default")"));
  EXPECT_EQ(json->find("s3cr3t"), std::string::npos);
  EXPECT_THAT(*json, ::testing::StartsWith(R"({"name":"p","version":"","buildVersion":"",)"))
      << "no synopsis member when it is empty";
}

TEST_F(UsageTest, MarshalJsonIncludesHiddenOptionsWithScope) {
  core::Result<std::string> json = cfg.MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, ::testing::HasSubstr(
                         R"({"name":"build-version","description":"Show build version and exit",)"
                         R"("default":"false","scope":"hidden"})"));
  EXPECT_THAT(*json, ::testing::HasSubstr(
                         R"({"name":"config-file","description":"Read configuration from this )"
                         R"(array of files","default":"","scope":"public"})"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("name":"h",)"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("name":"license",)"));
  EXPECT_THAT(*json, ::testing::EndsWith("}]}\n"));
  EXPECT_EQ(std::count(json->begin(), json->end(), '\n'), 1);
}

TEST_F(UsageTest, TextEscapesAndEmptyOptionList) {
  FakeProcess p;
  Config c;
  c.Name = "a<b>&c";
  c.Version = "v\"1\"";
  c.Synopsis = "two\nlines \u2028 \xff";
  c.SetProcessIO(p.io());
  c.FlagSet = std::make_unique<OptionSet>("p");
  bool b = false;
  c.FlagSet->DefineSwitch(&b, "only", false, "");
  c.Hide("only");
  c.UsageJSON(false, false);
  EXPECT_EQ(p.out.str(),
            R"({"name":"a<b>&c","version":"v\"1\"","synopsis":"two\nlines \u2028 \ufffd",)"
            R"("buildVersion":"","options":[]})"
            "\n");
  c.Usage(false);
  // The stream still holds the JSON from before, hence a substring test. The usage text prints the
  // same synopsis with a real line break.
  EXPECT_THAT(p.out.str(), ::testing::HasSubstr("a<b>&c is two\nlines"));
}

TEST_F(UsageTest, IndentedDescription) {
  FakeProcess p;
  Config c;
  c.Name = "p";
  c.SetProcessIO(p.io());
  c.FlagSet = std::make_unique<OptionSet>("p");
  bool b = false;
  c.FlagSet->DefineSwitch(&b, "x", false, "an x");
  c.UsageJSON(false, true);
  EXPECT_EQ(p.out.str(),
            "{\n"
            "  \"name\": \"p\",\n"
            "  \"version\": \"\",\n"
            "  \"buildVersion\": \"\",\n"
            "  \"options\": [\n"
            "    {\n"
            "      \"name\": \"x\",\n"
            "      \"description\": \"an x\",\n"
            "      \"default\": \"false\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(UsageTest, DescribingEmptiesTheSourceRecord) {
  proc.env = {"ZR_LICENSE=false"};
  ASSERT_TRUE(cfg.Parse().ok());
  // Shows that Parse recorded a source; otherwise the last check would also pass on a record that
  // was never filled.
  ASSERT_FALSE(cfg.Sources().empty());
  Usage(false);
  EXPECT_TRUE(cfg.Sources().empty());
}

}  // namespace
}  // namespace config
