/*
 * Checks how settings are loaded from an environment snapshot and the shared files, and how the
 * text of those files is parsed. The fixture gives a test a temporary home directory and a map of
 * variables; a test writes files below that home, changes the map and loads, and may then alter
 * the map and load again, as each load takes a new snapshot. Table-driven tests either copy the
 * map for a case or set the fixture up again, so no case sees another's variables. The parser and
 * region name tests work on literal text and need no files.
 */
#include "config/ssm/settings.h"
#include "config/ssm/endpoint.h"
#include "core/os/temp_dir_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "config/ssm/endpoints.h"
#include "config/ssm/factory.h"

namespace config::ssm {
namespace {

namespace fs = std::filesystem;

// A temporary home directory with helpers to write the shared files.
class SettingsTest : public core::os::TempDirTest {
 protected:
  SettingsTest() : TempDirTest("ssm-settings") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before dir_ is used.
    if (HasFatalFailure()) return;
    home_ = dir_;
    fs::create_directories(home_ / ".aws");
    // Only HOME is set, so variables of the process running the tests cannot change a result.
    // Assigning the whole map also drops what an earlier case added when SetUp runs again.
    vars_ = {{"HOME", home_.string()}};
  }

  std::string Write(const std::string& rel, const std::string& content) {
    fs::path p = home_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // load reads it.
    std::ofstream(p) << content;
    return p.string();
  }
  core::Result<Settings> Load() { return LoadSettings(Environment(vars_)); }

  fs::path home_;
  std::map<std::string, std::string> vars_;
};

// With neither shared file present the load still succeeds and gives the defaults; the two paths
// are filled in although nothing exists there.
TEST_F(SettingsTest, NothingConfigured) {
  auto s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->profile_name, "default");
  EXPECT_FALSE(s->profile_found);
  EXPECT_FALSE(s->region.has_value());
  EXPECT_FALSE(s->use_fips_endpoint);
  EXPECT_FALSE(s->use_dualstack_endpoint);
  EXPECT_FALSE(s->ignore_configured_endpoint_urls);
  EXPECT_EQ(s->retry.mode, RetryMode::kStandard);
  EXPECT_EQ(s->retry.max_attempts, 3);
  EXPECT_FALSE(s->ca_bundle.has_value());
  EXPECT_FALSE(s->imds_disabled);
  EXPECT_EQ(s->imds_endpoint, "http://169.254.169.254");
  EXPECT_EQ(s->config_file, (home_ / ".aws/config").string());
  EXPECT_EQ(s->credentials_file, (home_ / ".aws/credentials").string());
}

// AWS_REGION wins over AWS_DEFAULT_REGION, which wins over the selected profile. In the last case
// the empty AWS_REGION is passed over and us-west-2 is taken from AWS_DEFAULT_REGION, not
// eu-west-1 from the file.
TEST_F(SettingsTest, RegionPrecedence) {
  Write(".aws/config", "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n");
  struct {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, "eu-west-1"},
      {{{"AWS_PROFILE", "dev"}}, "ap-south-1"},
      {{{"AWS_DEFAULT_REGION", "us-west-2"}}, "us-west-2"},
      {{{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "us-west-2"}}, "us-east-2"},
      {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "us-west-2"}}, "us-west-2"},  // empty = unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    auto vars = vars_;
    for (const auto& [k, v] : c.env) vars[k] = v;
    auto s = LoadSettings(Environment(vars));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->region.value_or("<none>"), c.want);
  }
}

TEST_F(SettingsTest, ProfileMergesBothFilesWithCredentialsFileWinning) {
  // In the config file a profile needs the "profile" prefix, so the bare "[dev]" here must not
  // supply the region. The credentials file below uses the bare name for the same profile.
  Write("cfg/config",
        "# comment\n[profile dev]\nregion = eu-central-1\naws_access_key_id = FROMCONFIG\n"
        "s3 =\n  max_concurrent_requests = 4\n[dev]\nregion = ignored-bare-name\n");
  Write("cfg/creds", "[dev]\nAWS_Access_Key_Id = FROMCREDS\naws_secret_access_key = a=b\n");
  vars_["AWS_CONFIG_FILE"] = (home_ / "cfg/config").string();
  // The "~" has to be expanded from HOME in the snapshot, which the check of credentials_file
  // confirms.
  vars_["AWS_SHARED_CREDENTIALS_FILE"] = "~/cfg/creds";
  vars_["AWS_PROFILE"] = "dev";
  auto s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->profile_found);
  EXPECT_EQ(s->credentials_file, (home_ / "cfg/creds").string());
  EXPECT_EQ(s->region.value_or(""), "eu-central-1");
  // Keys are lower-cased on reading, so the credentials file's AWS_Access_Key_Id meets the config
  // file's aws_access_key_id and replaces it.
  EXPECT_EQ(s->profile["aws_access_key_id"], "FROMCREDS");
  // Only the first separator splits the line, so an "=" inside a secret survives.
  EXPECT_EQ(s->profile["aws_secret_access_key"], "a=b");
  // The indented line under "s3 =" is kept under the joined name of parent and child.
  EXPECT_EQ(s->profile["s3.max_concurrent_requests"], "4");
}

// A shared file that names a directory counts as missing: the other file
// and the environment still configure the client.
TEST_F(SettingsTest, SharedFileThatIsADirectoryIsSkipped) {
  Write(".aws/credentials", "[default]\nregion = eu-north-1\n");
  Write("cfg/config", "[default]\nregion = eu-west-2\n");
  for (const char* var : {"AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
    SCOPED_TRACE(var);
    auto vars = vars_;
    vars["AWS_CONFIG_FILE"] = (home_ / "cfg/config").string();
    // This must follow the assignment above: in the first round it overwrites the good config path
    // with a directory, leaving eu-north-1 from the credentials file. In the second round it
    // redirects only the credentials file, leaving eu-west-2.
    vars[var] = home_.string();
    auto s = LoadSettings(Environment(vars));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->region.value_or("<none>"),
              std::string(var) == "AWS_CONFIG_FILE" ? "eu-north-1" : "eu-west-2");
  }
}

// botocore (1.29.27 and 1.43.11) reads these settings from the credentials
// file as well.
TEST_F(SettingsTest, ClientSettingsFromTheCredentialsFile) {
  Write(".aws/credentials",
        "[default]\nregion = ap-south-1\nmax_attempts = 7\nretry_mode = legacy\n"
        "use_fips_endpoint = true\n"
        "[ep]\nendpoint_url = https://127.0.0.1:8443\n");
  auto s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->region.value_or(""), "ap-south-1");
  EXPECT_EQ(s->retry.max_attempts, 7);
  EXPECT_EQ(s->retry.mode, RetryMode::kLegacy);
  EXPECT_TRUE(s->use_fips_endpoint);
  // The change stays in vars_, so the next load selects "[ep]", which has none of the default
  // profile's settings.
  vars_["AWS_PROFILE"] = "ep";
  s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto ep = ConfiguredEndpoint(*s, "ssm");
  ASSERT_TRUE(ep.ok() && ep->has_value());
  // The configured URL has no path, and parsing gives it "/".
  EXPECT_EQ((*ep)->url, "https://127.0.0.1:8443/");
}

// Each case makes one thing unusable and names a part of the expected error text. The arrange
// functions capture the fixture by reference and run only after it is set up again, so they use
// the home directory of their own case.
TEST_F(SettingsTest, UnusableLocalConfigurationFails) {
  struct {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // part of the error text
  } cases[] = {
      {"named profile missing", [&] { vars_["AWS_PROFILE"] = "nope"; },
       "profile \"nope\" not found"},
      {"credentials file malformed",
       [&] { Write(".aws/credentials", "[default]\nAKIAJUNK wJalrSECRETLINE\n"); },
       "credentials, line 2: expected \"key = value\""},
      {"setting before any section", [&] { Write(".aws/config", "region = x\n"); },
       "line 1: setting before the first section"},
      {"unterminated section", [&] { Write(".aws/config", "[default\n"); }, "line 1"},
      {"invalid region", [&] { vars_["AWS_REGION"] = "evil.example/x"; }, "invalid region"},
      {"unknown retry mode", [&] { vars_["AWS_RETRY_MODE"] = "eager"; },
       "AWS_RETRY_MODE must be legacy, standard or adaptive, not \"eager\""},
      {"zero attempts", [&] { Write(".aws/config", "[default]\nmax_attempts = 0\n"); },
       "max_attempts must be a whole number of at least 1"},
      {"attempts not a number", [&] { vars_["AWS_MAX_ATTEMPTS"] = "3x"; }, "AWS_MAX_ATTEMPTS"},
      {"attempts overflow", [&] { vars_["AWS_MAX_ATTEMPTS"] = "99999999999"; }, "AWS_MAX_ATTEMPTS"},
      {"CA bundle missing", [&] { vars_["AWS_CA_BUNDLE"] = (home_ / "none.pem").string(); },
       "CA bundle"},
      // FIFOs that nobody writes to: each would block start-up for ever.
      {"config file is a FIFO", [&] { ::mkfifo((home_ / ".aws/config").c_str(), 0600); },
       "AWS_CONFIG_FILE: <home>/.aws/config is not a regular file"},
      {"credentials file is a FIFO",
       [&] {
         // The variable names the FIFO, so the error is expected to begin with the variable's name
         // and the resolved path.
         vars_["AWS_SHARED_CREDENTIALS_FILE"] = (home_ / "creds").string();
         ::mkfifo((home_ / "creds").c_str(), 0600);
       },
       "AWS_SHARED_CREDENTIALS_FILE: <home>/creds is not a regular file"},
      {"CA bundle is a FIFO",
       [&] {
         // Here the bundle comes from the profile, so the error names the key ca_bundle instead of
         // a variable, and shows the path with "~" expanded.
         Write(".aws/config", "[default]\nca_bundle = ~/ca.pem\n");
         ::mkfifo((home_ / "ca.pem").c_str(), 0600);
       },
       "CA bundle (ca_bundle): <home>/ca.pem is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives every case a new home and a map holding only HOME. The calls stay paired with the
    // framework's own: this TearDown ends the preceding SetUp, and the framework's final TearDown
    // ends the last one made here.
    TearDown();
    SetUp();
    c.arrange();
    auto s = Load();
    ASSERT_FALSE(s.ok());
    std::string want = c.want;
    // The table is built before the case's home directory is known, so "<home>", 6 characters
    // long, stands in for it until now.
    if (size_t at = want.find("<home>"); at != std::string::npos) {
      want.replace(at, 6, home_.string());
    }
    EXPECT_NE(s.error().message().find(want), std::string::npos) << s.error().message();
    // The malformed credentials line contains this word, so finding it would mean that the error
    // quotes the line.
    EXPECT_EQ(s.error().message().find("SECRET"), std::string::npos);
    EXPECT_EQ(s.error().message().find("user:pw"), std::string::npos);
    // The factory reports the same failure instead of a client.
    EXPECT_FALSE(NewClient(Environment(vars_)).ok());
  }
}

// Naming "default" explicitly does not make it required, unlike other names. A client can also be
// made without a region, since that is looked up on the first request.
TEST_F(SettingsTest, DefaultProfileMayBeMissingEvenWhenNamed) {
  Write(".aws/config", "[profile other]\nregion = eu-west-1\n");
  vars_["AWS_PROFILE"] = "default";
  auto s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->profile_found);
  EXPECT_FALSE(s->region.has_value());
  EXPECT_TRUE(NewClient(Environment(vars_)).ok());
}

TEST_F(SettingsTest, EndpointSwitchesEnvironmentOverProfile) {
  Write(".aws/config",
        "[default]\nuse_fips_endpoint = TRUE\nuse_dualstack_endpoint = yes\n"
        "ignore_configured_endpoint_urls = true\nservices = local\n"
        "[services local]\nssm =\n  endpoint_url = https://ssm.local\n");
  auto s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->use_fips_endpoint);
  EXPECT_FALSE(s->use_dualstack_endpoint);  // only "true" is true
  EXPECT_TRUE(s->ignore_configured_endpoint_urls);
  EXPECT_EQ(s->services_name, "local");
  ASSERT_TRUE(s->services.has_value());
  // "[services local]" is found through the profile's services key, and its indented endpoint_url
  // is stored under the parent "ssm".
  EXPECT_EQ(s->services->at("ssm.endpoint_url"), "https://ssm.local");

  // A variable holding "false" must switch off what the profile switched on; it is not treated as
  // unset. "True" shows that case does not matter.
  vars_["AWS_USE_FIPS_ENDPOINT"] = "false";
  vars_["AWS_USE_DUALSTACK_ENDPOINT"] = "True";
  vars_["AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"] = "false";
  s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->use_fips_endpoint);
  EXPECT_TRUE(s->use_dualstack_endpoint);
  EXPECT_FALSE(s->ignore_configured_endpoint_urls);
}

// The mode sets the number of attempts unless max_attempts is given: legacy alone makes 5, while
// legacy with AWS_MAX_ATTEMPTS of 1 makes 1. Profile "seven" has no retry_mode and does not
// inherit legacy from "[default]", so it runs in standard mode with 7. "Adaptive" is read in any
// case and becomes standard.
TEST_F(SettingsTest, RetryModeAndAttempts) {
  Write(".aws/config", "[default]\nretry_mode = legacy\n[profile seven]\nmax_attempts = 7\n");
  struct {
    std::map<std::string, std::string> env;
    RetryMode mode;
    int attempts;
  } cases[] = {
      {{}, RetryMode::kLegacy, 5},
      {{{"AWS_RETRY_MODE", "standard"}}, RetryMode::kStandard, 3},
      {{{"AWS_RETRY_MODE", "Adaptive"}}, RetryMode::kStandard, 3},
      {{{"AWS_MAX_ATTEMPTS", "1"}}, RetryMode::kLegacy, 1},
      {{{"AWS_PROFILE", "seven"}}, RetryMode::kStandard, 7},
      {{{"AWS_PROFILE", "seven"}, {"AWS_MAX_ATTEMPTS", "2"}, {"AWS_RETRY_MODE", "legacy"}},
       RetryMode::kLegacy,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    auto vars = vars_;
    for (const auto& [k, v] : c.env) vars[k] = v;
    auto s = LoadSettings(Environment(vars));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->retry.mode, c.mode);
    EXPECT_EQ(s->retry.max_attempts, c.attempts);
  }
}

TEST_F(SettingsTest, MetadataServiceAndCaBundle) {
  // A lone header line is enough here, as loading accepts the bundle without a complete
  // certificate in it.
  std::string ca = Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  Write(".aws/config",
        "[default]\nca_bundle = " + ca + "\nec2_metadata_service_endpoint_mode = IPv6\n");
  auto s = Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->ca_bundle.value_or(""), ca);
  EXPECT_EQ(s->imds_endpoint, "http://[fd00:ec2::254]");

  // An explicit endpoint wins over the IPv6 mode still in the profile, and its trailing slash is
  // dropped.
  vars_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:1234/";
  vars_["AWS_EC2_METADATA_DISABLED"] = "TRUE";
  s = Load();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->imds_endpoint, "http://127.0.0.1:1234");
  EXPECT_TRUE(s->imds_disabled);

  vars_["AWS_EC2_METADATA_DISABLED"] = "false";
  s = Load();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->imds_disabled);
}

TEST(ParseIniTest, Forms) {
  auto r =
      ParseIni("; c\n[default]\n  Region=eu-west-1  \nempty =\nx = has # hash = kept\r\n", "f");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const IniSection& d = r->at("default");
  EXPECT_EQ(d.at("region"), "eu-west-1");
  EXPECT_EQ(d.at("empty"), "");
  EXPECT_EQ(d.at("x"), "has # hash = kept");
}

// The config file read as the SDKs' INI reader reads it. Expected values:
// what botocore (1.29.27 and 1.43.11 alike) gives as the profile's region.
TEST(ParseConfigFileTest, AsTheSdksReadIt) {
  struct {
    const char* name;
    std::string text;
    std::string profile;
    std::optional<std::string> region;  // none: the profile does not exist
    std::string error;                  // the file does not parse
  } cases[] = {
      {"colon separator", "[default]\nregion: eu-west-2\n", "default", "eu-west-2", ""},
      {"the first separator counts", "[default]\nregion: eu=x\n", "default", "eu=x", ""},
      {"a colon in the value", "[default]\nregion = h:1\n", "default", "h:1", ""},
      {"two blanks in the header", "[profile  p]\nregion = eu-west-2\n", "p", "eu-west-2", ""},
      {"a tab in the header", "[profile\tp]\nregion = eu-west-2\n", "p", "eu-west-2", ""},
      {"a quoted name", "[profile \"p q\"]\nregion = eu-west-2\n", "p q", "eu-west-2", ""},
      {"blanks inside the brackets", "[ default ]\nregion = a-1\n", "default", std::nullopt, ""},
      {"no blank after profile", "[profilep]\nregion = a-1\n", "p", std::nullopt, ""},
      {"no inline comments", "[default]\nregion = a-1 # c\n", "default", "a-1 # c", ""},
      {"[profile default], then [default]",
       "[profile default]\nregion = a-1\noutput = json\n[default]\nregion = b-2\n", "default",
       "b-2", ""},
      {"[default], then [profile default]",
       "[default]\nregion = a-1\noutput = json\n[profile default]\nregion = b-2\n", "default",
       "b-2", ""},
      {"a repeated key", "[default]\nregion = a-1\nRegion = b-2\n", "default", std::nullopt,
       "f, line 3: the key appears earlier in its section"},
      {"a repeated section", "[default]\nregion = a-1\n[x]\n[default]\nregion = b-2\n", "default",
       std::nullopt, "f, line 4: the section appears earlier in the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseConfigFile(c.text, "f");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Parsed profiles are stored with the prefix, the default one included, so "default" is looked
    // up as "profile default".
    auto it = r->find("profile " + c.profile);
    ASSERT_EQ(it != r->end(), c.region.has_value());
    if (!c.region) continue;
    EXPECT_EQ(it->second.at("region"), *c.region);
    // A later section of the profile replaces the earlier one whole.
    EXPECT_EQ(it->second.count("output"), 0u);
  }
}

// The region becomes part of a host name, so a dot, slash, colon or blank is refused, as are an
// empty name and a hyphen at either end. Upper-case letters pass.
TEST(ValidRegionTest, Names) {
  for (const char* ok : {"us-east-1", "eu-central-2", "cn-north-1", "us-gov-west-1", "US-EAST-1"}) {
    EXPECT_TRUE(ValidRegion(ok)) << ok;
  }
  for (const char* bad : {"", "a.b", "x/y", "-x", "x-", "a b", "h:1"}) {
    EXPECT_FALSE(ValidRegion(bad)) << bad;
  }
}

}  // namespace
}  // namespace config::ssm
