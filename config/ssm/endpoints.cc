/*
 * Decides where a service's requests go and which region signs them. ResolveEndpoint asks
 * ConfiguredEndpoint first and lets its answer win; without one it picks the token service's
 * global host or has ServiceHostUrl build a host from the suffixes PartitionOf finds. Either way
 * the URL passes through ParseEndpoint, so callers get one form of Endpoint. The compiled region
 * patterns and the set of legacy regions are built on first use and then shared by later calls.
 */
#include "config/ssm/endpoints.h"

#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "config/ssm/endpoint.h"
#include "core/text/ascii.h"
#include "core/text/format.h"

namespace config::ssm {
namespace {

// One row of kPartitions. The first row is also the fallback of PartitionOf, and a row's position
// ties it to its compiled pattern.
struct PartitionRule {
  Partition partition;
  // The region each partition lists by name although its pattern does not
  // match it: looked up before any pattern.
  const char* global_region;
  // Has to match the whole region, case included. "\w" does not take in "-", so "us-gov-west-1"
  // fails the first row's pattern and is left for the "aws-us-gov" one.
  const char* region_pattern;
};

// From AWS's published partition data.
constexpr PartitionRule kPartitions[] = {
    {{"aws", "amazonaws.com", "api.aws"},
     "aws-global",
     R"(^(us|eu|ap|sa|ca|me|af|il|mx)-\w+-\d+$)"},
    {{"aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn"},
     "aws-cn-global",
     R"(^cn-\w+-\d+$)"},
    {{"aws-eusc", "amazonaws.eu", "api.amazonwebservices.eu"}, "", R"(^eusc-(de)-\w+-\d+$)"},
    {{"aws-iso", "c2s.ic.gov", "api.aws.ic.gov"}, "aws-iso-global", R"(^us-iso-\w+-\d+$)"},
    {{"aws-iso-b", "sc2s.sgov.gov", "api.aws.scloud"}, "aws-iso-b-global", R"(^us-isob-\w+-\d+$)"},
    {{"aws-iso-e", "cloud.adc-e.uk", "api.cloud-aws.adc-e.uk"},
     "aws-iso-e-global",
     R"(^eu-isoe-\w+-\d+$)"},
    {{"aws-iso-f", "csp.hci.ic.gov", "api.aws.hci.ic.gov"},
     "aws-iso-f-global",
     R"(^us-isof-\w+-\d+$)"},
    {{"aws-us-gov", "amazonaws.com", "api.aws"}, "aws-us-gov-global", R"(^us-gov-\w+-\d+$)"},
};

// "Secrets Manager" / "secrets-manager" -> "secrets_manager"
std::string SnakeServiceId(std::string_view service) {
  // Lower case suits the keys of a services section; ConfiguredEndpoint upper-cases the result for
  // the variable name.
  std::string id = core::text::AsciiLower(service);
  for (char& c : id) {
    if (c == '-' || c == ' ') c = '_';
  }
  return id;
}

constexpr char kGlobalStsUrl[] = "https://sts.amazonaws.com";
// Signs requests to the global host, and those to a configured endpoint when no region is given.
constexpr char kGlobalRegion[] = "us-east-1";

// The regions whose security token service requests went to the global
// host before regional hosts existed; "legacy" keeps them there.
const std::set<std::string, std::less<>>& LegacyGlobalStsRegions() {
  static const std::set<std::string, std::less<>> regions = {
      "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
      "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
      "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
      "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2"};
  return regions;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// Tries the exact names of all rows before any pattern. The reference points into the constant
// table, so it stays valid for the whole run.
const Partition& PartitionOf(std::string_view region) {
  // Compiled once, on the first call, in table order: patterns[i] belongs to kPartitions[i].
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> v;
    for (const auto& p : kPartitions) v.emplace_back(p.region_pattern);
    return v;
  }();
  for (const auto& p : kPartitions) {
    if (region == p.global_region) return p.partition;
  }
  std::string r(region);
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (std::regex_match(r, patterns[i])) return kPartitions[i].partition;
  }
  // Relies on "aws" being the first row: "local-test" or an upper-case "CN-NORTH-1" ends here.
  return kPartitions[0].partition;
}

core::Result<std::optional<Endpoint>> ConfiguredEndpoint(const Settings& settings,
                                                         std::string_view service) {
  if (settings.ignore_configured_endpoint_urls) return std::optional<Endpoint>();
  std::string id = SnakeServiceId(service);

  // Holds one entry at most, as each source is consulted only when those before it gave nothing.
  std::vector<std::pair<std::string, std::string>> candidates;  // (where, url)
  const Environment& e = settings.env;
  // For "secrets-manager" this is AWS_ENDPOINT_URL_SECRETS_MANAGER.
  std::string service_var = "AWS_ENDPOINT_URL_" + Upper(id);
  if (auto url = e.Get(service_var)) {
    candidates.emplace_back(service_var, *url);
  } else if (auto global = e.Get("AWS_ENDPOINT_URL")) {
    candidates.emplace_back("AWS_ENDPOINT_URL", *global);
  } else {
    if (!settings.services_name.empty()) {
      // A named but absent section is an error even if the profile has an endpoint_url of its own
      // to fall back on.
      if (!settings.services) {
        return core::Error(core::text::Format(
            "profile %q uses services section %q, which %s does not have", settings.profile_name,
            settings.services_name, settings.config_file));
      }
      // The section's nested entries are keyed with a dot, as in "secrets_manager.endpoint_url".
      auto it = settings.services->find(id + ".endpoint_url");
      if (it != settings.services->end() && !it->second.empty()) {
        candidates.emplace_back(core::text::Format("endpoint_url for %s in services section %q", id,
                                                   settings.services_name),
                                it->second);
      }
    }
    // Reached with nothing found when the section lacks the service or leaves its URL empty; the
    // profile's own URL then applies.
    if (candidates.empty()) {
      auto it = settings.profile.find("endpoint_url");
      if (it != settings.profile.end() && !it->second.empty()) {
        candidates.emplace_back(
            core::text::Format("endpoint_url of profile %q", settings.profile_name), it->second);
      }
    }
  }
  if (candidates.empty()) return std::optional<Endpoint>();
  // Passes the name of the source along, so that an error can say which setting to correct.
  auto ep = ParseEndpoint(candidates[0].second, candidates[0].first);
  if (!ep.ok()) return ep.error();
  return std::optional<Endpoint>(std::move(*ep));
}

std::optional<std::string> IgnoredEndpointVariants(const Settings& settings,
                                                   const std::optional<Endpoint>& configured) {
  if (!configured) return std::nullopt;
  // The test for both comes first, since either single test would also hold then.
  const char* what = settings.use_fips_endpoint && settings.use_dualstack_endpoint
                         ? "FIPS and dual-stack"
                     : settings.use_fips_endpoint      ? "FIPS"
                     : settings.use_dualstack_endpoint ? "dual-stack"
                                                       : nullptr;
  if (what == nullptr) return std::nullopt;
  return core::text::Format("%s not applied: requests go to the configured endpoint at %s", what,
                            configured->host);
}

std::string ServiceHostUrl(std::string_view service, std::string_view region, bool fips,
                           bool dual_stack) {
  const Partition& p = PartitionOf(region);
  std::string_view suffix = dual_stack ? p.dual_stack_dns_suffix : p.dns_suffix;
  // With FIPS, "us-gov-west-1" gives "ssm.us-gov-west-1.amazonaws.com", but adding dual-stack
  // gives "ssm-fips.us-gov-west-1.api.aws".
  bool fips_host = fips && (dual_stack || p.name != "aws-us-gov");
  return core::text::Format("https://%s%s.%s.%s", service, fips_host ? "-fips" : "", region,
                            suffix);
}

core::Result<ResolvedEndpoint> ResolveEndpoint(const Settings& settings, std::string_view service,
                                               const std::optional<std::string>& region) {
  auto configured = ConfiguredEndpoint(settings, service);
  if (!configured.ok()) return configured.error();
  // Returns before the checks below, so a configured endpoint needs no region and
  // sts_regional_endpoints is not read.
  if (*configured) return ResolvedEndpoint{**configured, region.value_or(kGlobalRegion)};

  bool global = false;
  if (service == "sts") {
    auto mode = Setting(settings, "AWS_STS_REGIONAL_ENDPOINTS", "sts_regional_endpoints");
    // Unset means "regional". Case is ignored in the comparison, while the error quotes the value
    // as written.
    std::string m = mode ? core::text::AsciiLower(mode->value) : "regional";
    if (m != "regional" && m != "legacy") {
      return core::Error(core::text::Format(
          "sts_regional_endpoints must be \"regional\" or \"legacy\", not %q", mode->value));
    }
    bool variant = settings.use_fips_endpoint || settings.use_dualstack_endpoint;
    // The test for a missing region comes first because the others dereference it. In legacy mode
    // without variants, "eu-west-1" goes to the global host, while "af-south-1", absent from the
    // set, keeps its regional one.
    global = !region || (*region == "aws-global" && !variant) ||
             (m == "legacy" && !variant && LegacyGlobalStsRegions().count(*region) > 0);
  } else if (!region) {
    return core::Error(core::text::Format("no region for %s", service));
  }
  // A false `global` implies a region: "sts" without one is global, and other services without one
  // have already returned.
  std::string url = global ? kGlobalStsUrl
                           : ServiceHostUrl(service, *region, settings.use_fips_endpoint,
                                            settings.use_dualstack_endpoint);
  auto ep = ParseEndpoint(url, "endpoint");
  if (!ep.ok()) return ep.error();
  // The token service signs for us-east-1 in "aws-global" even on its FIPS
  // and dual-stack hosts.
  bool global_signing = global || (service == "sts" && *region == "aws-global");
  // The region is passed on with its case kept, although the parsed host name is lower-cased:
  // "US-EAST-1" signs as "US-EAST-1".
  return ResolvedEndpoint{std::move(*ep), global_signing ? kGlobalRegion : *region};
}

}  // namespace config::ssm
