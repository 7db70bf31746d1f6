// The security token service: AssumeRole (signed with the source
// credentials) and AssumeRoleWithWebIdentity (unsigned), in the query
// protocol with XML replies.
//
// The endpoint comes from ResolveEndpoint (endpoints.h), the retries from
// the settings' retry policy, and AssumeRole's signing time from the
// client's signing clock (signed_send.h). Error texts carry the service's
// code and message, never a key, token or reply body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/ssm/http.h"
#include "config/ssm/retry.h"
#include "config/ssm/settings.h"
#include "config/ssm/signed_send.h"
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

class StsClient {
 public:
  using RegionSource = std::function<core::Result<std::string>()>;

  // `region` gives the region to use; when empty, the configured region
  // serves, or none. `clock` is the client's signing clock; without one the
  // token service keeps a clock of its own.
  StsClient(const Settings& settings, HttpTransport& transport, const Runtime& runtime,
            RegionSource region = {}, SigningClock* clock = nullptr)
      : settings_(settings),
        transport_(transport),
        runtime_(runtime),
        region_(std::move(region)),
        own_clock_(runtime),
        clock_(clock != nullptr ? *clock : own_clock_) {}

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
  SigningClock own_clock_;
  SigningClock& clock_;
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
