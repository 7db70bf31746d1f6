// Endpoints configured for a service in the environment or the shared
// config file.
#pragma once

#include <optional>
#include <string_view>

#include "config/ssm/settings.h"
#include "core/error/error.h"

namespace config::ssm {

// The endpoint configured for a service: AWS_ENDPOINT_URL_<SERVICE> (service upper-cased), then AWS_ENDPOINT_URL,
// then the profile's `services` section entry for the service, then the profile's `endpoint_url`; none when nothing is
// configured or AWS_IGNORE_CONFIGURED_ENDPOINT_URLS / ignore_configured_endpoint_urls is true.
core::Result<std::optional<Endpoint>> ConfiguredEndpoint(const Settings& settings, std::string_view service);  // "ssm", "sts"

}  // namespace config::ssm
