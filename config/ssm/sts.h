// The security token service: AssumeRole (signed with the source
// credentials) and AssumeRoleWithWebIdentity (unsigned), in the query
// protocol with XML replies.
//
// The endpoint is the one configured for "sts" (endpoints.h), otherwise the
// regional host sts.<region>.amazonaws.com; AWS_STS_REGIONAL_ENDPOINTS or
// the profile's sts_regional_endpoints set to "legacy" selects the global
// host sts.amazonaws.com (signed for us-east-1) for the regions that used
// it before regional hosts existed. Error texts carry the service's code
// and message, never a key, token or reply body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/ssm/http.h"
#include "config/ssm/retry.h"
#include "config/ssm/settings.h"
#include "config/ssm/sigv4.h"
#include "core/error/error.h"

namespace config::ssm {

struct TemporaryCredentials {
  Credentials credentials;
  int64_t expires_at = 0;  // seconds since the epoch
};

struct AssumeRoleParams {
  std::string role_arn;
  std::string session_name;
  std::optional<std::string> external_id;
  std::optional<int64_t> duration_seconds;
};

struct WebIdentityParams {
  std::string role_arn;
  std::string session_name;
  std::string token;
};

struct StsEndpoint {
  Endpoint endpoint;
  std::string signing_region;
};

// The endpoint for `region` (none: the global host).
core::Result<StsEndpoint> ResolveStsEndpoint(const Settings& settings,
                                             const std::optional<std::string>& region);

class StsClient {
 public:
  using RegionSource = std::function<core::Result<std::string>()>;

  // `region` gives the region to use; when empty, the configured region
  // serves, or none.
  StsClient(const Settings& settings, HttpTransport& transport, const Runtime& runtime,
            RegionSource region = {})
      : settings_(settings), transport_(transport), runtime_(runtime), region_(std::move(region)) {}

  core::Result<TemporaryCredentials> AssumeRole(const AssumeRoleParams& params,
                                                const Credentials& source);
  core::Result<TemporaryCredentials> AssumeRoleWithWebIdentity(const WebIdentityParams& params);

 private:
  core::Result<TemporaryCredentials> Call(std::string_view action, const std::string& form,
                                          const Credentials* signer);

  const Settings& settings_;
  HttpTransport& transport_;
  const Runtime& runtime_;
  RegionSource region_;
};

// Exposed for tests and fuzzing.
// The credentials of an <Action>Response document.
core::Result<TemporaryCredentials> ParseStsCredentials(std::string_view body,
                                                       std::string_view action);
struct StsError {
  std::string code;
  std::string message;  // cut to 512 bytes
};
// The code and message of an ErrorResponse document; empty when there are none.
StsError ParseStsError(std::string_view body);
// "application/x-www-form-urlencoded" text of name=value pairs.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace config::ssm
