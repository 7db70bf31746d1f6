// Shared config files and the role chains their profiles describe. The
// input is split at the first NUL into the config and the credentials file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ssm/profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view config_text = in.substr(0, nul);
  std::string_view creds_text = nul == std::string_view::npos ? "" : in.substr(nul + 1);
  auto config = config::ssm::ParseIni(config_text, "config");
  auto creds = config::ssm::ParseIni(creds_text, "credentials");
  if (!config.ok() || !creds.ok()) return 0;
  config::ssm::IniSections names = *config;
  for (const auto& [section, _] : *creds) names[section];
  for (const auto& [section, _] : names) {
    std::string name = section.rfind("profile ", 0) == 0 ? section.substr(8) : section;
    auto p = config::ssm::LookupProfile(*config, *creds, name);
    if (!p.found || !config::ssm::AssumesRole(p.merged)) continue;
    auto plan = config::ssm::PlanRoleChain(*config, *creds, name);
    if (!plan.ok()) continue;
    // A plan names every role once at most and has exactly one start.
    if (plan->roles.empty() || plan->roles.size() > names.size() ||
        plan->source_profile.empty() == plan->credential_source.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
