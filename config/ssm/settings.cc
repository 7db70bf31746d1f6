/*
 * Gathers the client's settings from the environment and the two shared AWS files into one
 * Settings value. LoadSettings first settles the profile name and file paths, then loads both
 * files, merges the chosen profile, and only after that reads the single settings, because Setting
 * and Switch look in the merged profile. A value that is refused ends the load with an error.
 * Sections and profile can hold secret keys, so the file text is wiped after parsing and the
 * stored entries when Settings is destroyed.
 */
#include "config/ssm/settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "config/ssm/endpoint.h"
#include "config/ssm/profiles.h"
#include "config/ssm/wipe.h"
#include "core/os/file.h"
#include "core/text/ascii.h"
#include "core/text/format.h"
#include "log/log.h"

namespace config::ssm {
namespace {

constexpr char kDefaultProfile[] = "default";
constexpr char kImdsIpv4[] = "http://169.254.169.254";
constexpr char kImdsIpv6[] = "http://[fd00:ec2::254]";

std::string HomeDir(const Environment& env) {
  if (auto home = env.Get("HOME")) return *home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buf[4096];
  // getpwuid_r can return 0 and still find no entry, hence the test of result. pw_dir points into
  // buf, so it must be copied into the returned string before the buffer goes. An empty home makes
  // "~/.aws/config" come out as "/.aws/config".
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "";
}

std::string ExpandHome(const std::string& path, const Environment& env) {
  if (path == "~") return HomeDir(env);
  // substr(1) drops only the tilde and keeps the slash. Another user's home, as in "~user/x", is
  // not expanded.
  if (path.rfind("~/", 0) == 0) return HomeDir(env) + path.substr(1);
  return path;
}

// Loads one shared file with `parse`; a missing file, or a directory in
// its place, gives no sections, as the SDKs take them. Errors name the
// variable that chooses the file.
core::Result<IniSections> LoadSharedFile(const std::string& path, const char* setting,
                                         core::Result<IniSections> (*parse)(std::string_view,
                                                                            std::string_view)) {
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    logging::Debugf("ssm: %s names the directory %s: read as no file", setting, path);
    return IniSections{};
  }
  auto content = ReadOptionalFile(path);
  if (!content.ok()) return core::Error(core::text::Format("%s: %s", setting, content.error()));
  if (!content->has_value()) return IniSections{};
  auto sections = parse(**content, path);
  // Wiped after parse has read it and before the result is looked at, so a failed parse is covered
  // as well.
  WipeText(**content);
  return sections;
}

core::Result<IniSections> ParseCredentialsFile(std::string_view content,
                                               std::string_view file_name) {
  return ParseIni(content, file_name);
}

}  // namespace

Settings::~Settings() {
  // profile holds merged copies of the entries, so wiping the sections alone would leave these
  // behind.
  for (auto& [key, value] : profile) WipeText(value);
  WipeSections(config_sections);
  WipeSections(credentials_sections);
}

std::optional<SettingValue> Setting(const Settings& settings, std::string_view var,
                                    std::string_view key) {
  // The variable wins over the profile, and the second member records which of the two gave the
  // value, for use in errors. An empty profile entry counts as unset, and an empty var skips the
  // environment.
  if (!var.empty()) {
    if (auto v = settings.env.Get(var)) return SettingValue{std::move(*v), std::string(var)};
  }
  auto it = settings.profile.find(std::string(key));
  if (it == settings.profile.end() || it->second.empty()) return std::nullopt;
  return SettingValue{it->second, std::string(key)};
}

bool Switch(const Settings& settings, std::string_view var, std::string_view key) {
  auto v = Setting(settings, var, key);
  // Only "true", in whatever case, switches on; "1" or "yes" is off. Since the variable is looked
  // at first, "false" there overrides a "true" in the profile.
  return v && core::text::AsciiLower(v->value) == "true";
}

core::Result<Settings> LoadSettings(Environment env) {
  Settings s;
  s.env = std::move(env);
  // env has been moved from, so everything below reads s.env through this reference.
  const Environment& e = s.env;

  // As the SDKs read them: AWS_DEFAULT_PROFILE before AWS_PROFILE.
  auto named = e.Get("AWS_DEFAULT_PROFILE");
  const char* named_by = "AWS_DEFAULT_PROFILE";
  if (!named) {
    named = e.Get("AWS_PROFILE");
    named_by = "AWS_PROFILE";
  }
  s.profile_name = named.value_or(kDefaultProfile);
  s.config_file = ExpandHome(e.Get("AWS_CONFIG_FILE").value_or("~/.aws/config"), e);
  s.credentials_file =
      ExpandHome(e.Get("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"), e);

  auto config = LoadSharedFile(s.config_file, "AWS_CONFIG_FILE", ParseConfigFile);
  if (!config.ok()) return config.error();
  auto credentials =
      LoadSharedFile(s.credentials_file, "AWS_SHARED_CREDENTIALS_FILE", ParseCredentialsFile);
  if (!credentials.ok()) return credentials.error();
  s.config_sections = std::move(*config);
  s.credentials_sections = std::move(*credentials);

  // Reads the sections just stored in s, so it must follow the two moves above.
  ProfileEntries selected = LookupProfile(s, s.profile_name);
  s.profile = std::move(selected.merged);
  s.profile_found = selected.found;
  // A missing default profile is accepted, so the settings load without either file. When neither
  // variable is set the name is "default", so named_by is printed only when it is right.
  if (!s.profile_found && s.profile_name != kDefaultProfile) {
    return core::Error(core::text::Format("profile %q not found in %s or %s (named by %s)",
                                          s.profile_name, s.config_file, s.credentials_file,
                                          named_by));
  }
  auto setting = [&s](const char* var, const char* key) { return Setting(s, var, key); };

  s.region = e.Get("AWS_REGION");
  if (!s.region) s.region = e.Get("AWS_DEFAULT_REGION");
  // The profile comes last, after both variables. Having no region is accepted here; one that is
  // present must pass ValidRegion wherever it came from.
  if (auto region = setting("", "region"); !s.region && region) s.region = region->value;
  if (s.region && !ValidRegion(*s.region)) {
    return core::Error(core::text::Format("invalid region %q", *s.region));
  }

  s.use_fips_endpoint = Switch(s, "AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint");
  s.use_dualstack_endpoint = Switch(s, "AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint");
  s.ignore_configured_endpoint_urls =
      Switch(s, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "ignore_configured_endpoint_urls");
  if (auto name = setting("", "services")) {
    s.services_name = name->value;
    // Looked up by the section's full name, such as "services local", in the config file only. A
    // missing section is no error: services is then left unfilled.
    if (auto it = s.config_sections.find("services " + name->value);
        it != s.config_sections.end()) {
      s.services = it->second;
    }
  }

  if (auto mode = setting("AWS_RETRY_MODE", "retry_mode")) {
    std::string m = core::text::AsciiLower(mode->value);
    // standard and adaptive both keep RetryPolicy's defaults: standard mode with 3 attempts.
    if (m == "legacy") {
      s.retry.mode = RetryMode::kLegacy;
      s.retry.max_attempts = 5;
    } else if (m != "standard" && m != "adaptive") {
      return core::Error(core::text::Format("%s must be legacy, standard or adaptive, not %q",
                                            mode->from, mode->value));
    }
  }
  // Comes after the mode, so that an explicit count replaces the 5 of legacy mode.
  if (auto attempts = setting("AWS_MAX_ATTEMPTS", "max_attempts")) {
    auto n = core::text::ParseDecimal(attempts->value, INT32_MAX);
    if (!n || *n < 1) {
      return core::Error(core::text::Format("%s must be a whole number of at least 1, not %q",
                                            attempts->from, attempts->value));
    }
    s.retry.max_attempts = static_cast<int>(*n);
  }

  if (auto bundle = setting("AWS_CA_BUNDLE", "ca_bundle")) {
    s.ca_bundle = ExpandHome(bundle->value, e);
    // The transport reads the bundle itself: refuse a FIFO or device here, where
    // opening it cannot block.
    auto fd = core::os::OpenRegular(*s.ca_bundle);
    if (!fd.ok()) {
      return core::Error(core::text::Format("CA bundle (%s): %s", bundle->from, fd.error()));
    }
  }

  s.imds_disabled = e.IsTrue("AWS_EC2_METADATA_DISABLED");
  s.imds_v1_disabled = Switch(s, "AWS_EC2_METADATA_V1_DISABLED", "ec2_metadata_v1_disabled");
  if (auto ep = setting("AWS_EC2_METADATA_SERVICE_ENDPOINT", "ec2_metadata_service_endpoint")) {
    s.imds_endpoint = ep->value;
  } else {
    auto mode =
        setting("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ec2_metadata_service_endpoint_mode");
    s.imds_endpoint = mode && core::text::AsciiLower(mode->value) == "ipv6" ? kImdsIpv6 : kImdsIpv4;
  }
  while (!s.imds_endpoint.empty() && s.imds_endpoint.back() == '/') s.imds_endpoint.pop_back();
  return s;
}

}  // namespace config::ssm
