/*
 * Checks endpoint selection from the user's settings down to the final URL and signing region. The
 * EndpointsTest cases write a config file into a temporary home directory and combine it with
 * explicit environment maps, to see which source wins and what errors say. The remaining tests
 * need no files: they call ServiceHostUrl directly, or ResolveEndpoint with Settings filled in by
 * hand. Most checks are tables of cases, and each loop sets a trace so that a failure names its
 * row.
 */
#include "config/ssm/endpoints.h"
#include "core/os/temp_dir_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "config/ssm/client.h"
#include "config/ssm/factory.h"
#include "core/text/ascii.h"

namespace config::ssm {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh home directory with a config file. Its URLs differ in host, and those
// reachable from the default profile in port too, so a result shows which source it came from.
class EndpointsTest : public core::os::TempDirTest {
 protected:
  EndpointsTest() : TempDirTest("ssm-endpoints") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so it has to be checked here
    // before dir_ is used.
    if (HasFatalFailure()) return;
    home_ = dir_;
    fs::create_directories(home_ / ".aws");
    // The default profile has both a services section and its own endpoint_url, to set one against
    // the other. "bare" has neither, "lost" names a section that does not exist, and "ignoring"
    // switches its own URL off. The temporary stream closes at the end of the statement, so the
    // file is complete before a test loads it.
    std::ofstream(home_ / ".aws/config")
        << "[default]\nendpoint_url = https://profile.example:1001\nservices = svc\n"
           "[services svc]\nssm =\n  endpoint_url = https://section-ssm.example:1002\n"
           "sts =\n  endpoint_url = https://section-sts.example:1003\n"
           "secrets_manager =\n  endpoint_url = https://section-sm.example:1004\n"
           "[profile bare]\nregion = eu-west-1\n"
           "[profile lost]\nservices = nowhere\nendpoint_url = https://lost.example\n"
           "[profile ignoring]\nignore_configured_endpoint_urls = true\n"
           "endpoint_url = https://ignored.example\n";
  }

  // Loads settings from HOME plus the given variables; an entry in `extra` replaces HOME if it has
  // that name. A failed load is recorded as a test failure, and the caller goes on with default
  // Settings.
  Settings Load(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> vars = {{"HOME", home_.string()}};
    for (const auto& [k, v] : extra) vars[k] = v;
    auto s = LoadSettings(Environment(vars));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : Settings{};
  }
  std::string Configured(const std::map<std::string, std::string>& extra,
                         std::string_view service = "ssm") {
    auto ep = ConfiguredEndpoint(Load(extra), service);
    if (!ep.ok()) return "error: " + ep.error().message();
    return *ep ? (*ep)->url : "<none>";
  }

  // Handed to the loader as HOME, which is how .aws/config below it is found.
  fs::path home_;
};

// Walks the lookup order from the service's variable down to the profile's URL. The wanted URLs
// end in "/" where the source has no path, because parsing fills in the root path.
TEST_F(EndpointsTest, Precedence) {
  // Rows without AWS_PROFILE use the default profile. "ec2" is missing from its section and so
  // shows the step down to the profile's URL on port 1001, while "ssm" stops at the section's port
  // 1002.
  struct {
    std::map<std::string, std::string> env;
    std::string service, want;
  } cases[] = {
      {{{"AWS_ENDPOINT_URL_SSM", "https://env-ssm.example"},
        {"AWS_ENDPOINT_URL", "https://env.example"}},
       "ssm",
       "https://env-ssm.example/"},
      {{{"AWS_ENDPOINT_URL_STS", "https://env-sts.example"},
        {"AWS_ENDPOINT_URL", "https://env.example"}},
       "ssm",
       "https://env.example/"},
      {{{"AWS_ENDPOINT_URL_SSM", ""}, {"AWS_ENDPOINT_URL", "https://env.example"}},
       "ssm",
       "https://env.example/"},  // empty counts as unset
      {{}, "ssm", "https://section-ssm.example:1002/"},
      {{}, "sts", "https://section-sts.example:1003/"},
      {{}, "secrets-manager", "https://section-sm.example:1004/"},
      {{{"AWS_ENDPOINT_URL_SECRETS_MANAGER", "https://env-sm.example"}},
       "Secrets Manager",
       "https://env-sm.example/"},
      {{}, "ec2", "https://profile.example:1001/"},  // not in the section
      {{{"AWS_PROFILE", "bare"}}, "ssm", "<none>"},
      {{{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"},
        {"AWS_ENDPOINT_URL_SSM", "https://env-ssm.example"}},
       "ssm",
       "<none>"},
      {{{"AWS_PROFILE", "ignoring"}}, "ssm", "<none>"},
      {{{"AWS_PROFILE", "ignoring"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}},
       "ssm",
       "https://ignored.example/"},
      // A missing services section matters only once the lookup reaches it.
      {{{"AWS_PROFILE", "lost"}, {"AWS_ENDPOINT_URL", "https://env.example"}},
       "ssm",
       "https://env.example/"},
      {{{"AWS_PROFILE", "lost"}},
       "ssm",
       "error: profile \"lost\" uses services section \"nowhere\", which "},
  };
  for (const auto& c : cases) {
    // Several rows share a service, so the trace prints the variables as well.
    SCOPED_TRACE(c.service + " " + testing::PrintToString(c.env));
    std::string got = Configured(c.env, c.service);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. The error continues with the config file's name, so only its beginning is compared.
    if (c.want.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Takes one bad URL from each kind of source, and checks that the message names that source
// without giving away the user and password.
TEST_F(EndpointsTest, MalformedUrlsNameTheirSourceButNotTheUrl) {
  // Appends, so the profiles written by SetUp stay in place.
  std::ofstream(home_ / ".aws/config", std::ios::app)
      << "[profile badsection]\nservices = bad\n[services bad]\nssm =\n"
         "  endpoint_url = ftp://user:pw@h\n[profile badprofile]\nendpoint_url = not a url\n";
  struct {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"AWS_ENDPOINT_URL", "ftp://h"}}, "AWS_ENDPOINT_URL must be an http or https URL"},
      {{{"AWS_ENDPOINT_URL_SSM", "https://user:pw@h:99999"}},
       "AWS_ENDPOINT_URL_SSM is not a valid URL"},
      {{{"AWS_PROFILE", "badsection"}}, "endpoint_url for ssm in services section \"bad\""},
      {{{"AWS_PROFILE", "badprofile"}}, "endpoint_url of profile \"badprofile\" is not a valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = Configured(c.env);
    // Looks anywhere in the text, because Configured puts "error: " in front of the message.
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // Has force for the rows whose URL holds "user:pw", the second and third; for the others it
    // holds trivially.
    EXPECT_EQ(got.find("user:pw"), std::string::npos) << got;
    std::map<std::string, std::string> vars = {{"HOME", home_.string()}};
    for (const auto& [k, v] : c.env) vars[k] = v;
    // The same variables must also stop a client from being created, not just fail the lookup.
    EXPECT_FALSE(NewClient(Environment(vars)).ok());
  }
}

// FIPS or dual-stack beside a configured endpoint: the client is created
// and the configured endpoint is used as it is, with a text saying so.
TEST_F(EndpointsTest, FipsOrDualStackBesideConfiguredEndpointIsNotApplied) {
  // Covers each flag alone and both together; the third value is the wording expected at the start
  // of the notice.
  for (auto [fips, dual, want] : {std::tuple{true, false, "FIPS"},
                                  {false, true, "dual-stack"},
                                  {true, true, "FIPS and dual-stack"}}) {
    SCOPED_TRACE(want);
    std::map<std::string, std::string> vars = {
        {"HOME", home_.string()}, {"AWS_ENDPOINT_URL", "https://u:p@env.example:8443/"}};
    if (fips) vars["AWS_USE_FIPS_ENDPOINT"] = "true";
    if (dual) vars["AWS_USE_DUALSTACK_ENDPOINT"] = "true";
    EXPECT_TRUE(NewClient(Environment(vars)).ok());
    // Filled in by hand, so the flags are set directly and the endpoint comes from the environment
    // alone, with no profile involved.
    Settings s;
    s.env = Environment(vars);
    s.use_fips_endpoint = fips;
    s.use_dualstack_endpoint = dual;
    // AWS_ENDPOINT_URL is not tied to a service, so both must end up at the same host.
    for (const char* service : {"ssm", "sts"}) {
      auto ep = ResolveEndpoint(s, service, std::string("eu-west-1"));
      ASSERT_TRUE(ep.ok()) << ep.error().message();
      EXPECT_EQ(ep->endpoint.host, "env.example:8443");
      // The host says nothing about a region, so the signing region is the one passed in.
      EXPECT_EQ(ep->signing_region, "eu-west-1");
    }
    auto configured = ConfiguredEndpoint(s, "ssm");
    ASSERT_TRUE(configured.ok());
    EXPECT_EQ(IgnoredEndpointVariants(s, *configured),
              std::string(want) +
                  " not applied: requests go to the configured endpoint at env.example:8443");
    // With no configured endpoint the variants do take effect, so there is nothing to report even
    // though a flag is set.
    EXPECT_EQ(IgnoredEndpointVariants(s, std::nullopt), std::nullopt);
  }
  // The opposite case: an endpoint is configured but neither flag is set, so no notice is due.
  Settings plain;
  plain.env = Environment(std::map<std::string, std::string>{{"AWS_ENDPOINT_URL", "https://h/"}});
  auto configured = ConfiguredEndpoint(plain, "ssm");
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(IgnoredEndpointVariants(plain, *configured), std::nullopt);
}

TEST(ServiceHostUrlTest, StoreInPartitionsAndVariants) {
  // The GovCloud rows show "-fips" appearing only once dual-stack is added, and "local-test" shows
  // the fallback to "aws".
  struct {
    const char* region;
    bool fips, dual;
    const char* want;
  } cases[] = {
      {"eu-west-1", false, false, "https://ssm.eu-west-1.amazonaws.com"},
      {"eu-west-1", true, false, "https://ssm-fips.eu-west-1.amazonaws.com"},
      {"eu-west-1", false, true, "https://ssm.eu-west-1.api.aws"},
      {"eu-west-1", true, true, "https://ssm-fips.eu-west-1.api.aws"},
      {"il-central-1", false, false, "https://ssm.il-central-1.amazonaws.com"},
      {"cn-north-1", false, false, "https://ssm.cn-north-1.amazonaws.com.cn"},
      {"cn-north-1", true, true, "https://ssm-fips.cn-north-1.api.amazonwebservices.com.cn"},
      {"us-gov-west-1", true, false, "https://ssm.us-gov-west-1.amazonaws.com"},
      {"us-gov-west-1", true, true, "https://ssm-fips.us-gov-west-1.api.aws"},
      {"us-iso-east-1", true, false, "https://ssm-fips.us-iso-east-1.c2s.ic.gov"},
      {"us-isob-east-1", false, false, "https://ssm.us-isob-east-1.sc2s.sgov.gov"},
      {"eu-isoe-west-1", false, true, "https://ssm.eu-isoe-west-1.api.cloud-aws.adc-e.uk"},
      {"local-test", false, false, "https://ssm.local-test.amazonaws.com"},  // no partition: aws
      // A partition's own "-global" name, matched by name before the patterns.
      {"aws-cn-global", false, false, "https://ssm.aws-cn-global.amazonaws.com.cn"},
      {"aws-iso-global", false, false, "https://ssm.aws-iso-global.c2s.ic.gov"},
      {"aws-iso-b-global", true, false, "https://ssm-fips.aws-iso-b-global.sc2s.sgov.gov"},
      {"aws-iso-e-global", false, false, "https://ssm.aws-iso-e-global.cloud.adc-e.uk"},
      {"aws-iso-f-global", false, false, "https://ssm.aws-iso-f-global.csp.hci.ic.gov"},
      {"aws-us-gov-global", true, false, "https://ssm.aws-us-gov-global.amazonaws.com"},
      {"aws-global", true, false, "https://ssm-fips.aws-global.amazonaws.com"},
      {"CN-NORTH-1", false, false, "https://ssm.CN-NORTH-1.amazonaws.com"},  // case matters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Compares the text before any parsing, so it has no trailing "/" and "CN-NORTH-1" keeps its
    // case.
    EXPECT_EQ(ServiceHostUrl("ssm", c.region, c.fips, c.dual), c.want);
  }
  // "us-gov-east-1" starts like an "aws" region, so this guards against the broader first pattern
  // claiming it.
  EXPECT_EQ(PartitionOf("us-gov-east-1").name, "aws-us-gov");
  EXPECT_EQ(PartitionOf("us-east-1").name, "aws");
}

// The token service follows the same rulebook as the store, plus its
// global host. Expected values: the request URLs botocore 1.43.11 sends.
TEST(ResolveEndpointTest, TokenServiceInPartitionsAndVariants) {
  // The `legacy` column moves "eu-west-1" to the global host only while both variants are off;
  // with FIPS or dual-stack it stays regional. "aws-global" with a variant gets a host of its own
  // but is still signed for us-east-1.
  struct {
    const char* region;
    bool fips, dual, legacy;
    const char* url;
    const char* signing_region;
  } cases[] = {
      {"eu-west-1", false, false, false, "https://sts.eu-west-1.amazonaws.com/", "eu-west-1"},
      {"eu-west-1", false, false, true, "https://sts.amazonaws.com/", "us-east-1"},
      {"us-east-1", false, false, true, "https://sts.amazonaws.com/", "us-east-1"},
      {"af-south-1", false, false, true, "https://sts.af-south-1.amazonaws.com/", "af-south-1"},
      {"eu-west-1", true, false, false, "https://sts-fips.eu-west-1.amazonaws.com/", "eu-west-1"},
      {"eu-west-1", true, false, true, "https://sts-fips.eu-west-1.amazonaws.com/", "eu-west-1"},
      {"eu-west-1", false, true, true, "https://sts.eu-west-1.api.aws/", "eu-west-1"},
      {"eu-west-1", true, true, false, "https://sts-fips.eu-west-1.api.aws/", "eu-west-1"},
      {"cn-north-1", true, false, false, "https://sts-fips.cn-north-1.amazonaws.com.cn/",
       "cn-north-1"},
      {"cn-north-1", false, true, false, "https://sts.cn-north-1.api.amazonwebservices.com.cn/",
       "cn-north-1"},
      {"us-gov-west-1", true, false, false, "https://sts.us-gov-west-1.amazonaws.com/",
       "us-gov-west-1"},
      {"us-gov-west-1", true, true, false, "https://sts-fips.us-gov-west-1.api.aws/",
       "us-gov-west-1"},
      {"us-iso-east-1", false, false, false, "https://sts.us-iso-east-1.c2s.ic.gov/",
       "us-iso-east-1"},
      {"us-iso-east-1", true, true, false, "https://sts-fips.us-iso-east-1.api.aws.ic.gov/",
       "us-iso-east-1"},
      {"us-isob-east-1", false, false, true, "https://sts.us-isob-east-1.sc2s.sgov.gov/",
       "us-isob-east-1"},
      {"eu-isoe-west-1", true, false, false, "https://sts-fips.eu-isoe-west-1.cloud.adc-e.uk/",
       "eu-isoe-west-1"},
      {"us-isof-south-1", false, false, false, "https://sts.us-isof-south-1.csp.hci.ic.gov/",
       "us-isof-south-1"},
      {"eusc-de-east-1", false, false, false, "https://sts.eusc-de-east-1.amazonaws.eu/",
       "eusc-de-east-1"},
      {"eusc-de-east-1", false, true, false, "https://sts.eusc-de-east-1.api.amazonwebservices.eu/",
       "eusc-de-east-1"},
      {"aws-global", false, false, false, "https://sts.amazonaws.com/", "us-east-1"},
      {"aws-global", true, false, false, "https://sts-fips.aws-global.amazonaws.com/", "us-east-1"},
      {"aws-global", false, true, false, "https://sts.aws-global.api.aws/", "us-east-1"},
      // The other partitions' "-global" names are in their own partition,
      // legacy mode or not, and signed for themselves.
      {"aws-cn-global", false, false, true, "https://sts.aws-cn-global.amazonaws.com.cn/",
       "aws-cn-global"},
      {"aws-cn-global", true, true, false,
       "https://sts-fips.aws-cn-global.api.amazonwebservices.com.cn/", "aws-cn-global"},
      {"aws-iso-global", false, false, false, "https://sts.aws-iso-global.c2s.ic.gov/",
       "aws-iso-global"},
      {"aws-iso-b-global", false, false, false, "https://sts.aws-iso-b-global.sc2s.sgov.gov/",
       "aws-iso-b-global"},
      {"aws-iso-f-global", true, false, false, "https://sts-fips.aws-iso-f-global.csp.hci.ic.gov/",
       "aws-iso-f-global"},
      {"aws-us-gov-global", true, false, false, "https://sts.aws-us-gov-global.amazonaws.com/",
       "aws-us-gov-global"},
      // An upper-case region matches no pattern, so it is in "aws"; it is
      // signed as written, and its host name is lower-cased.
      {"US-EAST-1", false, false, false, "https://sts.us-east-1.amazonaws.com/", "US-EAST-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.region << " fips " << c.fips << " dual " << c.dual << " legacy " << c.legacy);
    // No environment or config file is involved, so no configured endpoint can take precedence
    // over the default hosts.
    Settings s;
    s.use_fips_endpoint = c.fips;
    s.use_dualstack_endpoint = c.dual;
    // Set as a profile value; the environment of these Settings is empty, so no variable competes
    // with it.
    if (c.legacy) s.profile["sts_regional_endpoints"] = "legacy";
    auto ep = ResolveEndpoint(s, "sts", std::string(c.region));
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    // The "/" at the end of the expected URLs comes from ParseEndpoint, which ServiceHostUrl's
    // text goes through.
    EXPECT_EQ(ep->endpoint.url, c.url);
    EXPECT_EQ(ep->signing_region, c.signing_region);
    // The store in the same settings: its own host, never the global one.
    auto store = ResolveEndpoint(s, "ssm", std::string(c.region));
    ASSERT_TRUE(store.ok()) << store.error().message();
    // Lower-cased to match what parsing does to the host: for "US-EAST-1", ServiceHostUrl keeps
    // the capitals but the endpoint's URL has "ssm.us-east-1". The added "/" is the root path.
    EXPECT_EQ(store->endpoint.url,
              core::text::AsciiLower(ServiceHostUrl("ssm", c.region, c.fips, c.dual) + "/"));
  }
}

// A store without a region fails.
TEST(ResolveEndpointTest, Refusals) {
  // Default Settings matter here: with a configured endpoint the call would succeed without a
  // region and sign for us-east-1. "sts" would succeed too, through its global host.
  auto none = ResolveEndpoint(Settings{}, "ssm", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no region for ssm");
}

}  // namespace
}  // namespace config::ssm
