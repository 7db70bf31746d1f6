// Named profiles of the shared files, and the role chains they describe.
//
// A profile that assumes a role (`role_arn` with `source_profile` or
// `credential_source`) is planned first, without any network I/O: the list
// of roles to assume, from the selected profile down to the profile or
// source whose own credentials start the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ssm/settings.h"
#include "config/ssm/shared_files.h"
#include "core/error/error.h"

namespace config::ssm {

// One profile's entries: "profile name" of the config file's sections (as
// ParseConfigFile names them) and "name" of the credentials file's, and
// both merged with the credentials file's entries winning.
struct ProfileEntries {
  std::string name;
  IniSection config;
  IniSection credentials;
  IniSection merged;
  bool found = false;
};

ProfileEntries LookupProfile(const IniSections& config_file, const IniSections& credentials_file,
                             const std::string& name);
ProfileEntries LookupProfile(const Settings& settings, const std::string& name);

// A setting of a section; empty values count as unset.
std::optional<std::string> SectionValue(const IniSection& section, std::string_view key);

// Whether a profile gets its credentials with AssumeRole: it names a
// `role_arn` and no `web_identity_token_file`.
bool AssumesRole(const IniSection& profile);

// Whether a profile holds either half of a key pair.
bool HasStaticKeys(const IniSection& profile);

struct RoleStep {
  std::string profile;
  std::string role_arn;
  std::optional<std::string> external_id;
  std::optional<std::string> session_name;
  std::optional<int64_t> duration_seconds;
};

struct RolePlan {
  // The roles to assume, the selected profile's first; they are assumed
  // from the last to the first.
  std::vector<RoleStep> roles;
  // Where the first credentials come from: a profile's own sources, or a
  // credential source ("Environment", "Ec2InstanceMetadata" or
  // "EcsContainer", in this spelling whatever the file's case).
  std::string source_profile;
  std::string credential_source;
};

// Plans the role chain that starts at `profile`. REQUIRES: that profile
// exists and AssumesRole. Fails on a profile with both or neither of
// source_profile and credential_source, an unknown credential_source, a
// source_profile that does not exist, and a loop (naming the profiles). A
// profile may name itself as source_profile when it holds keys.
core::Result<RolePlan> PlanRoleChain(const IniSections& config_file,
                                     const IniSections& credentials_file,
                                     const std::string& profile);

}  // namespace config::ssm
