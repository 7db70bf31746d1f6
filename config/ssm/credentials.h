// The chain of credential sources.
//
// `CredentialChain` looks for credentials in the usual order:
//   1. the environment's key pair (AWS_ACCESS_KEY_ID, ...; the token from
//      AWS_SECURITY_TOKEN or else AWS_SESSION_TOKEN, the expiry from
//      AWS_CREDENTIAL_EXPIRATION);
//   2. a role the selected profile assumes (role_arn with source_profile,
//      possibly through further profiles, or with credential_source);
//   3. a web identity role (AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN,
//      or the profile's web_identity_token_file and role_arn);
//   4. SSO (sso_account_id or sso_role_name in the profile), which fails:
//      it needs an interactive sign-in;
//   5. the profile's keys in the credentials file;
//   6. the profile's credential_process;
//   7. the profile's keys in the config file;
//   8. the container credentials endpoint;
//   9. the instance metadata service (instance_metadata.h).
// A source profile of a role chain is searched with steps 3 (its own
// settings only) to 7. The chain resolves on first use and keeps the result
// for the process, resolving again shortly before temporary credentials
// expire (the web identity token is read afresh then).
//
// A source that is configured but broken (half a key pair, SSO, a role
// chain with a loop, a container endpoint or a credential process that
// fails) stops the search with its own error instead of silently falling
// through to another identity. Error texts never contain keys, tokens or
// response bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/ssm/http.h"
#include "config/ssm/instance_metadata.h"
#include "config/ssm/iso_time.h"
#include "config/ssm/process_credentials.h"
#include "config/ssm/profiles.h"
#include "config/ssm/retry.h"
#include "config/ssm/settings.h"
#include "config/ssm/sigv4.h"
#include "config/ssm/sts.h"
#include "core/error/error.h"

namespace config::ssm {

class CredentialChain {
 public:
  // `region` gives the region for the security token service and `clock`
  // its signing clock (see StsClient); `limits` bound a credential_process.
  CredentialChain(const Settings& settings, HttpTransport& transport, InstanceMetadata& imds,
                  const Runtime& runtime, StsClient::RegionSource region = {},
                  ProcessLimits limits = {}, SigningClock* clock = nullptr)
      : settings_(settings),
        transport_(transport),
        imds_(imds),
        runtime_(runtime),
        sts_(settings, transport, runtime, std::move(region), clock),
        limits_(limits) {}

  // The current credentials, resolving or refreshing them when needed.
  core::Result<Credentials> Get();

  // Where the current credentials came from ("environment", ...); empty
  // before the first success.
  const std::string& source() const { return source_; }

  // Wipes the credentials kept from the last resolution and forgets them.
  void Wipe();

 private:
  struct Found {
    Credentials credentials;
    std::optional<int64_t> expires_at;
    std::string source;
  };
  // A search result: credentials, a hard error, or "not here" with a note.
  struct Step {
    std::optional<Found> found;
    std::optional<core::Error> error;
    std::string note;
  };

  core::Result<Found> Resolve();
  Step FromEnvironment();
  Step FromAssumedRole();
  // Steps 3 to 7 for one profile; the environment's web identity settings
  // count only when `use_env`.
  Step FromProfile(const ProfileEntries& profile, bool use_env);
  Step FromWebIdentity(const ProfileEntries& profile, bool use_env);
  Step FromSourceProfile(const RolePlan& plan);
  // A role session name for roles that configure none.
  std::string SessionName() const;
  Step FromContainer();
  Step FromInstanceMetadata();

  const Settings& settings_;
  HttpTransport& transport_;
  InstanceMetadata& imds_;
  const Runtime& runtime_;
  StsClient sts_;
  ProcessLimits limits_;
  std::optional<Found> cached_;
  std::string source_;
};

}  // namespace config::ssm
