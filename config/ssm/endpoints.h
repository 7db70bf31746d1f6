// Where a service client sends its requests: an endpoint configured by the
// user, or the service's default host in the region's partition, with its
// FIPS and dual-stack variants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// Fails with "FIPS and custom endpoint are not supported" or "DualStack and
// custom endpoint are not supported" when a FIPS or dual-stack endpoint is
// asked for together with a configured endpoint.
core::MaybeError CheckEndpointVariants(const Settings& settings,
                                       const std::optional<Endpoint>& configured);

// The parameter store's own host for a region: ssm, or ssm-fips with FIPS,
// under the partition's DNS suffix, or its dual-stack suffix with
// dual-stack. In the US GovCloud partition the plain host is already the
// FIPS one.
std::string SsmEndpointUrl(std::string_view region, bool fips, bool dual_stack);

}  // namespace config::ssm
