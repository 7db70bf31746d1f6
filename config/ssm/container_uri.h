// Which container credentials endpoints the client may be sent to.
#pragma once

#include "config/ssm/settings.h"

namespace config::ssm {

// Whether a full container credentials URI may be used: any https URL, or
// http to a loopback address or to the container credential hosts
// (169.254.170.2, 169.254.170.23, fd00:ec2::23).
bool AllowedContainerUri(const Endpoint& endpoint);

}  // namespace config::ssm
