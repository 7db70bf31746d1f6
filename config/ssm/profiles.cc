#include "config/ssm/profiles.h"

#include <cstdint>

#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {

ProfileEntries::~ProfileEntries() {
  WipeSection(config);
  WipeSection(credentials);
  WipeSection(merged);
}

namespace {

// PlanRoleChain's error text lists these names by hand, so a change here needs one there too.
constexpr const char* kCredentialSources[] = {"Environment", "Ec2InstanceMetadata", "EcsContainer"};

// Joins the quoted names for the loop message: a and b give "a" -> "b".
std::string Chain(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += " -> ";
    out += core::text::Format("%q", n);
  }
  return out;
}

}  // namespace

ProfileEntries LookupProfile(const IniSections& config_file, const IniSections& credentials_file,
                             const std::string& name) {
  ProfileEntries p;
  p.name = name;
  // Copies one section's entries into `into`. A section that exists but is empty still marks the
  // profile as found.
  auto take = [&p](const IniSections& sections, const std::string& section, IniSection& into) {
    auto it = sections.find(section);
    if (it == sections.end()) return;
    p.found = true;
    for (const auto& [k, v] : it->second) into[k] = v;
  };
  // The config file's sections are named as ParseConfigFile names them
  // ("[default]" as "profile default"); the credentials file uses bare names.
  take(config_file, "profile " + name, p.config);
  take(credentials_file, name, p.credentials);
  // The order decides who wins: the config entries go in first and the credentials entries
  // overwrite them. An empty value in the credentials file overwrites too, so SectionValue then
  // sees the key as unset.
  p.merged = p.config;
  for (const auto& [k, v] : p.credentials) p.merged[k] = v;
  return p;
}

ProfileEntries LookupProfile(const Settings& settings, const std::string& name) {
  return LookupProfile(settings.config_sections, settings.credentials_sections, name);
}

std::optional<std::string> SectionValue(const IniSection& section, std::string_view key) {
  auto it = section.find(std::string(key));
  if (it == section.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool AssumesRole(const IniSection& profile) {
  return SectionValue(profile, "role_arn") && !SectionValue(profile, "web_identity_token_file");
}

// One half is enough, so a profile with only one of the keys still ends a role chain in
// PlanRoleChain.
bool HasStaticKeys(const IniSection& profile) {
  return SectionValue(profile, "aws_access_key_id") ||
         SectionValue(profile, "aws_secret_access_key");
}

core::Result<RolePlan> PlanRoleChain(const IniSections& config_file,
                                     const IniSections& credentials_file,
                                     const std::string& profile) {
  RolePlan plan;
  std::vector<std::string> visited = {profile};
  std::string name = profile;
  for (;;) {
    ProfileEntries p = LookupProfile(config_file, credentials_file, name);
    const IniSection& m = p.merged;
    RoleStep step;
    step.profile = name;
    step.role_arn = SectionValue(m, "role_arn").value_or("");
    step.external_id = SectionValue(m, "external_id");
    step.session_name = SectionValue(m, "role_session_name");
    // A duration that is no number is ignored, as the SDKs ignore it: the
    // token service's default applies.
    if (auto d = SectionValue(m, "duration_seconds")) {
      if (auto v = core::text::ParseDecimal(*d, INT64_MAX); !v) {
        logging::Debugf("ssm: profile %q: duration_seconds %q is not a number: ignored", name, *d);
      } else if (*v == 0) {
        return core::Error(
            core::text::Format("profile %q: duration_seconds is not a positive number", name));
      } else {
        step.duration_seconds = static_cast<int64_t>(*v);
      }
    }
    plan.roles.push_back(std::move(step));

    auto source = SectionValue(m, "source_profile");
    auto credential_source = SectionValue(m, "credential_source");
    if (source && credential_source) {
      return core::Error(
          core::text::Format("profile %q has both source_profile and credential_source", name));
    }
    if (credential_source) {
      for (const char* known : kCredentialSources) {
        if (core::text::AsciiLower(*credential_source) == core::text::AsciiLower(known)) {
          plan.credential_source = known;
          return plan;
        }
      }
      return core::Error(core::text::Format(
          "profile %q: credential_source %q is not one of Environment, Ec2InstanceMetadata "
          "and EcsContainer",
          name, *credential_source));
    }
    if (!source) {
      return core::Error(core::text::Format(
          "profile %q has role_arn but neither source_profile nor credential_source", name));
    }
    ProfileEntries src = LookupProfile(config_file, credentials_file, *source);
    if (!src.found) {
      return core::Error(
          core::text::Format("source_profile %q of profile %q does not exist", *source, name));
    }
    bool seen = false;
    for (const auto& v : visited) seen = seen || v == *source;
    visited.push_back(*source);
    if (seen) {
      // A profile may take its own keys as the source of its role.
      if (*source == name && HasStaticKeys(src.merged)) {
        plan.source_profile = *source;
        return plan;
      }
      return core::Error(
          core::text::Format("the source_profile settings form a loop: %s", Chain(visited)));
    }
    if (HasStaticKeys(src.merged) || !AssumesRole(src.merged)) {
      plan.source_profile = *source;
      return plan;
    }
    name = *source;
  }
}

}  // namespace config::ssm
