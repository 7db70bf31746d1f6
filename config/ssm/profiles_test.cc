/*
 * Checks how profiles are looked up in the two shared AWS files and how a profile's role settings
 * become a chain of roles to assume. Each test feeds literal INI text through the real parsers and
 * hands the sections to LookupProfile or PlanRoleChain. The chain tests are tables: one for plans
 * that succeed, one for settings that are refused, where the whole error text is compared. Both
 * pass an empty credentials argument, so each key and role comes from the config text.
 */
#include "config/ssm/profiles.h"

#include <gtest/gtest.h>

namespace config::ssm {
namespace {

IniSections Parse(const std::string& text) {
  auto s = ParseIni(text, "config");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. After a failed parse the caller goes on with no sections.
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : IniSections{};
}

TEST(LookupProfileTest, FilesAndSectionNames) {
  // ParseConfigFile for the config and ParseIni for the credentials is the same pairing
  // LoadSettings uses. Config sections carry the "profile " prefix, credentials sections the bare
  // name.
  auto config = ParseConfigFile(
      "[default]\nregion = eu-west-1\nrole_arn = from-config\n"
      "[profile default]\noutput = json\nrole_arn = from-config\n"
      "[dev]\nregion = not-a-profile-in-the-config-file\n"
      "[profile dev]\nregion = us-east-2\n",
      "config");
  ASSERT_TRUE(config.ok()) << config.error().message();
  IniSections creds =
      Parse("[default]\nrole_arn = from-credentials\n[dev]\naws_access_key_id = A\n");
  ProfileEntries d = LookupProfile(*config, creds, "default");
  EXPECT_TRUE(d.found);
  // One of the two default sections, the later one, whole.
  EXPECT_EQ(d.config.count("region"), 0u);
  EXPECT_EQ(d.config.at("output"), "json");
  // role_arn is set in both files: the credentials file wins in merged, while config keeps its own
  // file's value.
  EXPECT_EQ(d.merged.at("role_arn"), "from-credentials");
  EXPECT_EQ(d.config.at("role_arn"), "from-config");
  ProfileEntries dev = LookupProfile(*config, creds, "dev");
  // us-east-2 comes from [profile dev]; the plain [dev] above it is not taken for a profile in the
  // config file.
  EXPECT_EQ(dev.config.at("region"), "us-east-2");
  EXPECT_EQ(dev.credentials.at("aws_access_key_id"), "A");
  EXPECT_FALSE(LookupProfile(*config, creds, "none").found);
}

TEST(PlanRoleChainTest, Plans) {
  const std::string config =
      "[profile top]\nrole_arn = arn:top\nsource_profile = middle\nexternal_id = ext-1\n"
      "role_session_name = top-session\nduration_seconds = 1800\n"
      "[profile middle]\nrole_arn = arn:middle\nsource_profile = base\nduration_seconds = abc\n"
      "[profile base]\naws_access_key_id = A\naws_secret_access_key = S\n"
      "[profile self]\nrole_arn = arn:self\nsource_profile = self\n"
      "aws_access_key_id = A\naws_secret_access_key = S\n"
      "[profile keyed-role]\nrole_arn = arn:keyed\nsource_profile = keyed-source\n"
      "[profile keyed-source]\nrole_arn = arn:ignored\nsource_profile = nowhere\n"
      "aws_access_key_id = A\naws_secret_access_key = S\n"
      "[profile web]\nrole_arn = arn:web-root\nsource_profile = web-source\n"
      "[profile web-source]\nrole_arn = arn:web\nweb_identity_token_file = /t\n"
      "[profile box]\nrole_arn = arn:box\ncredential_source = ecscontainer\n";
  // roles runs from the wanted role down to the one assumed first: top gives arn:top, its source
  // middle has no keys and adds arn:middle, and base has keys and ends the chain. In these rows
  // just one of source_profile and credential_source is filled, naming where the first credentials
  // come from. The box row also shows that credential_source is matched without case and given
  // back in its standard spelling.
  struct {
    std::string profile;
    std::vector<std::string> roles;
    std::string source_profile;
    std::string credential_source;
  } cases[] = {
      {"top", {"arn:top", "arn:middle"}, "base", ""},
      {"self", {"arn:self"}, "self", ""},
      // Keys in a source profile win over its own role.
      {"keyed-role", {"arn:keyed"}, "keyed-source", ""},
      // A source profile with web identity settings gets its credentials itself.
      {"web", {"arn:web-root"}, "web-source", ""},
      {"box", {"arn:box"}, "", "EcsContainer"},
  };
  IniSections sections = Parse(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto plan = PlanRoleChain(sections, {}, c.profile);
    // ASSERT, because the lines below dereference the plan.
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    std::vector<std::string> roles;
    for (const auto& r : plan->roles) roles.push_back(r.role_arn);
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(plan->source_profile, c.source_profile);
    EXPECT_EQ(plan->credential_source, c.credential_source);
  }
  auto top = PlanRoleChain(sections, {}, "top");
  ASSERT_TRUE(top.ok());
  const RoleStep& t = top->roles[0];
  EXPECT_EQ(t.profile, "top");
  EXPECT_EQ(t.external_id, "ext-1");
  EXPECT_EQ(t.session_name, "top-session");
  EXPECT_EQ(t.duration_seconds, 1800);
  // Options belong to the step whose profile sets them: middle does not inherit top's external_id
  // or session name.
  const RoleStep& m = top->roles[1];
  EXPECT_EQ(m.external_id, std::nullopt);
  EXPECT_EQ(m.session_name, std::nullopt);
  EXPECT_EQ(m.duration_seconds, std::nullopt);  // "abc": ignored
}

TEST(PlanRoleChainTest, Refusals) {
  // Each row is planned from profile a. A loop message lists the path walked up to the first
  // profile met twice, so a loop entered late still begins with a. A profile naming itself is a
  // loop only without keys; with them it is the self row of the Plans test. A duration of 0 is
  // refused here while "abc" is ignored there, so a number out of range and text that is no number
  // are treated differently.
  struct {
    std::string name;
    std::string config;
    std::string want;
  } cases[] = {
      {"loop of two",
       "[profile a]\nrole_arn = arn:a\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:b\nsource_profile = a\n",
       "the source_profile settings form a loop: \"a\" -> \"b\" -> \"a\""},
      {"loop further down",
       "[profile a]\nrole_arn = arn:a\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:b\nsource_profile = c\n"
       "[profile c]\nrole_arn = arn:c\nsource_profile = b\n",
       "the source_profile settings form a loop: \"a\" -> \"b\" -> \"c\" -> \"b\""},
      {"itself without keys", "[profile a]\nrole_arn = arn:a\nsource_profile = a\n",
       "the source_profile settings form a loop: \"a\" -> \"a\""},
      {"both sources",
       "[profile a]\nrole_arn = arn:a\nsource_profile = b\ncredential_source = Environment\n"
       "[profile b]\naws_access_key_id = A\naws_secret_access_key = S\n",
       "profile \"a\" has both source_profile and credential_source"},
      {"neither source", "[profile a]\nrole_arn = arn:a\n",
       "profile \"a\" has role_arn but neither source_profile nor credential_source"},
      {"unknown credential source", "[profile a]\nrole_arn = arn:a\ncredential_source = Lambda\n",
       "profile \"a\": credential_source \"Lambda\" is not one of Environment, Ec2InstanceMetadata "
       "and "
       "EcsContainer"},
      {"missing source profile", "[profile a]\nrole_arn = arn:a\nsource_profile = gone\n",
       "source_profile \"gone\" of profile \"a\" does not exist"},
      {"zero duration",
       "[profile a]\nrole_arn = arn:a\ncredential_source = Environment\nduration_seconds = 0\n",
       "profile \"a\": duration_seconds is not a positive number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = PlanRoleChain(Parse(c.config), {}, "a");
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), c.want);
  }
}

}  // namespace
}  // namespace config::ssm
