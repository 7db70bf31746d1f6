// Where a service client sends its requests, for every service the client
// calls (the parameter store, the security token service): an endpoint
// configured by the user, or the service's default host in the region's
// partition, with its FIPS and dual-stack variants, and the security token
// service's global host for the regions that used it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/ssm/endpoint.h"
#include "config/ssm/settings.h"
#include "core/error/error.h"

namespace config::ssm {

// The DNS suffixes of a partition (a group of regions).
struct Partition {
  std::string_view name;                   // "aws", "aws-cn", "aws-us-gov", ...
  std::string_view dns_suffix;             // "amazonaws.com"
  std::string_view dual_stack_dns_suffix;  // "api.aws"
};

// The partition a region belongs to; "aws" for a region no partition claims.
const Partition& PartitionOf(std::string_view region);

// The endpoint configured for a service: AWS_ENDPOINT_URL_<SERVICE> (service upper-cased), then
// AWS_ENDPOINT_URL, then the profile's `services` section entry for the service, then the profile's
// `endpoint_url`; none when nothing is configured or AWS_IGNORE_CONFIGURED_ENDPOINT_URLS /
// ignore_configured_endpoint_urls is true. A service id with "-" or blanks ("secrets-manager") uses
// "_" in both the variable name and the section key. Fails when the chosen URL is malformed or the
// profile names a services section that the config file lacks.
core::Result<std::optional<Endpoint>> ConfiguredEndpoint(const Settings& settings,
                                                         std::string_view service);  // "ssm", "sts"

// A configured endpoint is used as it is: FIPS and dual-stack are not
// applied to it. The text saying so when either was asked for beside one.
std::optional<std::string> IgnoredEndpointVariants(const Settings& settings,
                                                   const std::optional<Endpoint>& configured);

// A service's own host for a region: <service>.<region>, or
// <service>-fips.<region> with FIPS, under the partition's DNS suffix, or
// its dual-stack suffix with dual-stack. In the US GovCloud partition the
// plain host is already the FIPS one (without dual-stack).
std::string ServiceHostUrl(std::string_view service, std::string_view region, bool fips,
                           bool dual_stack);

// Where requests to a service go, and the region they are signed for.
struct ResolvedEndpoint {
  Endpoint endpoint;
  std::string signing_region;
};

// The endpoint of `service` ("ssm", "sts") in `region`, in this order: the
// configured endpoint (ConfiguredEndpoint; without FIPS or dual-stack, see
// IgnoredEndpointVariants), signed for `region` or us-east-1;
// for "sts", the global host https://sts.amazonaws.com (signed for
// us-east-1) when there is no region, for "aws-global", and, with
// AWS_STS_REGIONAL_ENDPOINTS / sts_regional_endpoints = legacy and neither
// FIPS nor dual-stack, for the regions that used it before regional hosts
// existed; otherwise ServiceHostUrl. Fails as ConfiguredEndpoint does, on a
// sts_regional_endpoints other than "regional" and "legacy", and when a
// service other than "sts" has no region.
core::Result<ResolvedEndpoint> ResolveEndpoint(const Settings& settings, std::string_view service,
                                               const std::optional<std::string>& region);

}  // namespace config::ssm
