#include "config/ssm/settings.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "core/text/ascii.h"
#include "core/text/format.h"

extern char** environ;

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
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "";
}

std::string ExpandHome(const std::string& path, const Environment& env) {
  if (path == "~") return HomeDir(env);
  if (path.rfind("~/", 0) == 0) return HomeDir(env) + path.substr(1);
  return path;
}

// Loads one shared file; a missing file gives no sections.
core::Result<IniSections> LoadSharedFile(const std::string& path) {
  auto content = ReadOptionalFile(path);
  if (!content.ok()) return content.error();
  if (!content->has_value()) return IniSections{};
  auto sections = ParseIni(**content, path);
  WipeText(**content);
  return sections;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

Environment Environment::FromProcess() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void WipeText(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

Settings::~Settings() {
  for (auto& [key, value] : profile) WipeText(value);
  WipeSections(config_sections);
  WipeSections(credentials_sections);
}

void Environment::Wipe() {
  for (auto& [name, value] : vars_) WipeText(value);
  vars_.clear();
}

bool Environment::IsTrue(std::string_view name) const {
  auto v = Get(name);
  return v && core::text::AsciiLower(*v) == "true";
}

bool ValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-') {
    return false;
  }
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

core::Result<Endpoint> ParseEndpoint(std::string_view url, std::string_view what) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return core::Error("out of memory");
  std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) {
    return core::Error(core::text::Format("%s is not a valid URL", what));
  }
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  std::string lower_scheme = scheme ? core::text::AsciiLower(*scheme) : "";
  if ((lower_scheme != "https" && lower_scheme != "http") || !host || host->empty()) {
    return core::Error(core::text::Format("%s must be an http or https URL with a host", what));
  }
  if (UrlPart(u.get(), CURLUPART_USER) || UrlPart(u.get(), CURLUPART_QUERY)) {
    return core::Error(core::text::Format("%s must not hold user info or a query", what));
  }
  Endpoint ep;
  ep.https = lower_scheme == "https";
  ep.hostname = core::text::AsciiLower(*host);
  ep.host = ep.hostname;
  if (auto port = UrlPart(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    ep.host.push_back(':');
    ep.host += *port;
  }
  auto path = UrlPart(u.get(), CURLUPART_PATH);
  ep.path = path && !path->empty() ? *path : std::string(1, '/');
  ep.url = core::text::Format("%s://%s%s", core::text::AsciiLower(*scheme), ep.host, ep.path);
  return ep;
}

core::Result<Settings> LoadSettings(Environment env) {
  Settings s;
  s.env = std::move(env);
  const Environment& e = s.env;

  auto named = e.Get("AWS_PROFILE");
  s.profile_name = named.value_or(kDefaultProfile);
  s.config_file = ExpandHome(e.Get("AWS_CONFIG_FILE").value_or("~/.aws/config"), e);
  s.credentials_file =
      ExpandHome(e.Get("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"), e);

  auto config = LoadSharedFile(s.config_file);
  if (!config.ok()) return config.error();
  auto credentials = LoadSharedFile(s.credentials_file);
  if (!credentials.ok()) return credentials.error();

  // In the config file a profile is "[profile name]"; the default profile
  // may also be plain "[default]". The credentials file uses bare names.
  auto merge = [&s](const IniSections& sections, const std::string& section) {
    auto it = sections.find(section);
    if (it == sections.end()) return;
    s.profile_found = true;
    for (const auto& [k, v] : it->second) s.profile[k] = v;
  };
  if (s.profile_name == kDefaultProfile) merge(*config, kDefaultProfile);
  merge(*config, "profile " + s.profile_name);
  merge(*credentials, s.profile_name);
  s.config_sections = *config;
  s.credentials_sections = *credentials;
  if (!s.profile_found && s.profile_name != kDefaultProfile) {
    return core::Error(core::text::Format("profile %q not found in %s or %s", s.profile_name,
                                          s.config_file, s.credentials_file));
  }
  auto setting = [&s](const char* key) -> std::optional<std::string> {
    auto it = s.profile.find(key);
    if (it == s.profile.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };

  s.region = e.Get("AWS_REGION");
  if (!s.region) s.region = e.Get("AWS_DEFAULT_REGION");
  if (!s.region) s.region = setting("region");
  if (s.region && !ValidRegion(*s.region)) {
    return core::Error(core::text::Format("invalid region %q", *s.region));
  }

  // A switch set in the environment wins over the profile, also when it
  // says false.
  auto flag = [&](const char* var, const char* key) {
    auto v = e.Get(var);
    if (!v) v = setting(key);
    return v && core::text::AsciiLower(*v) == "true";
  };
  s.use_fips_endpoint = flag("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint");
  s.use_dualstack_endpoint = flag("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint");
  s.ignore_configured_endpoint_urls =
      flag("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "ignore_configured_endpoint_urls");
  if (auto name = setting("services")) {
    s.services_name = *name;
    if (auto it = config->find("services " + *name); it != config->end()) {
      s.services = it->second;
    }
  }

  const char* mode_from = "AWS_RETRY_MODE";
  auto retry_mode = e.Get(mode_from);
  if (!retry_mode) {
    mode_from = "retry_mode";
    retry_mode = setting(mode_from);
  }
  if (retry_mode) {
    std::string m = core::text::AsciiLower(*retry_mode);
    if (m == "legacy") {
      s.retry.mode = RetryMode::kLegacy;
      s.retry.max_attempts = 5;
    } else if (m != "standard" && m != "adaptive") {
      return core::Error(core::text::Format("%s must be legacy, standard or adaptive, not %q",
                                            mode_from, *retry_mode));
    }
  }
  const char* attempts_from = "AWS_MAX_ATTEMPTS";
  auto attempts = e.Get(attempts_from);
  if (!attempts) {
    attempts_from = "max_attempts";
    attempts = setting(attempts_from);
  }
  if (attempts) {
    int n = 0;
    const char* end = attempts->data() + attempts->size();
    auto [ptr, ec] = std::from_chars(attempts->data(), end, n);
    if (ec != std::errc() || ptr != end || n < 1) {
      return core::Error(core::text::Format("%s must be a whole number of at least 1, not %q",
                                            attempts_from, *attempts));
    }
    s.retry.max_attempts = n;
  }

  s.ca_bundle = e.Get("AWS_CA_BUNDLE");
  if (!s.ca_bundle) s.ca_bundle = setting("ca_bundle");
  if (s.ca_bundle) {
    *s.ca_bundle = ExpandHome(*s.ca_bundle, e);
    int fd = ::open(s.ca_bundle->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return core::Error(
          core::text::Format("CA bundle %s: %s", *s.ca_bundle, std::strerror(errno)));
    }
    ::close(fd);
  }

  s.imds_disabled = e.IsTrue("AWS_EC2_METADATA_DISABLED");
  if (auto ep = e.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
    s.imds_endpoint = *ep;
  } else if (auto pep = setting("ec2_metadata_service_endpoint")) {
    s.imds_endpoint = *pep;
  } else {
    auto mode = e.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
    if (!mode) mode = setting("ec2_metadata_service_endpoint_mode");
    s.imds_endpoint = mode && core::text::AsciiLower(*mode) == "ipv6" ? kImdsIpv6 : kImdsIpv4;
  }
  while (!s.imds_endpoint.empty() && s.imds_endpoint.back() == '/') s.imds_endpoint.pop_back();
  return s;
}

}  // namespace config::ssm
