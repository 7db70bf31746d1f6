// The client's local configuration, found the way the service's own SDKs
// find it when given no settings: environment variables first, then the
// selected profile of the shared config and credentials files.
//
// Loading reads only the environment snapshot and local files; it never
// touches the network. Credentials and, when no region is configured
// locally, the region are looked up later, on the first request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/ssm/retry.h"
#include "config/ssm/shared_files.h"
#include "core/error/error.h"

namespace config::ssm {

// Overwrites a text's memory with zeros and empties it.
void WipeText(std::string& s);

// A snapshot of environment variables. Empty values count as unset.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::map<std::string, std::string>& vars)
      : vars_(vars.begin(), vars.end()) {}
  static Environment FromProcess();

  std::optional<std::string> Get(std::string_view name) const;
  // Whether the variable holds "true" in any case.
  bool IsTrue(std::string_view name) const;
  // Overwrites every value in memory, then forgets all variables.
  void Wipe();

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// A service endpoint split into the parts that requests and signing need.
struct Endpoint {
  std::string url;       // scheme://host[:port]/path, without user info or query
  std::string hostname;  // without the port; IPv6 addresses in brackets
  std::string host;      // the Host header: hostname, plus ":port" when one was given
  std::string path;      // "/" at least
  bool https = true;
};

// Parses an http or https URL. The text is not repeated in the error, as a
// URL can carry user info.
core::Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view what);

// Whether `region` is a plausible region name: lower-case letters, digits
// and "-", as it becomes part of a host name.
bool ValidRegion(std::string_view region);

struct Settings {
  Environment env;

  std::string profile_name;  // "default" unless AWS_PROFILE names one
  std::string config_file;   // paths as used, for error texts
  std::string credentials_file;
  IniSection profile;  // credentials file entries over config file ones
  bool profile_found = false;
  IniSections config_sections;  // every section of the two files, as read
  IniSections credentials_sections;

  std::optional<std::string> region;     // from the environment or the profile
  std::optional<std::string> ca_bundle;  // AWS_CA_BUNDLE or the profile's ca_bundle

  // Endpoint choice (see endpoints.h). Each switch: the environment
  // variable when set, else the profile's key; "true" in any case is true.
  bool use_fips_endpoint = false;       // AWS_USE_FIPS_ENDPOINT / use_fips_endpoint
  bool use_dualstack_endpoint = false;  // AWS_USE_DUALSTACK_ENDPOINT / use_dualstack_endpoint
  bool ignore_configured_endpoint_urls = false;  // AWS_IGNORE_CONFIGURED_ENDPOINT_URLS / ...
  std::string services_name;                     // the profile's `services` key
  std::optional<IniSection> services;            // "[services <name>]" of the config file

  // AWS_RETRY_MODE / retry_mode and AWS_MAX_ATTEMPTS / max_attempts. The
  // standard mode (also "adaptive", and the default) makes 3 attempts, the
  // legacy mode 5, unless max_attempts says otherwise.
  RetryPolicy retry;

  bool imds_disabled = false;
  // AWS_EC2_METADATA_V1_DISABLED / ec2_metadata_v1_disabled: no token-less
  // requests when the session token cannot be had.
  bool imds_v1_disabled = false;
  std::string imds_endpoint;  // "http://169.254.169.254" by default
};

// A setting of the client: the environment variable `var` when it is set
// (not empty), else the profile's `key` when it is set; `from` names which
// of the two gave the value, for error texts. An empty `var` reads only the
// profile.
struct SettingValue {
  std::string value;
  std::string from;
};
std::optional<SettingValue> Setting(const Settings& settings, std::string_view var,
                                    std::string_view key);
// A switch read with Setting: on only when its value is "true" in any case,
// so one set in the environment wins over the profile also when it says
// false.
bool Switch(const Settings& settings, std::string_view var, std::string_view key);

// Loads the settings. Fails only when the local configuration is unusable:
// a profile named in AWS_PROFILE that neither file has (other than
// "default"), a shared file that exists but cannot be read or parsed, an
// invalid region name, a CA bundle that cannot be read, an unknown retry
// mode, or max_attempts that is not a whole number of at least 1.
// Configured endpoints are checked when a client asks for them
// (`ConfiguredEndpoint`).
core::Result<Settings> LoadSettings(Environment env);

}  // namespace config::ssm
