// The parameter store client: GetParametersByPath in the JSON 1.1
// protocol, signed with Signature Version 4 for the service "ssm", sent
// over HTTPS with the retry policy and the signing clock correction every
// signed call shares (retry.h, signed_send.h), at the endpoint the one
// resolver gives (endpoints.h).
//
// Public API: `NewClient` (factory.h) and `InstallClientFactory`
// (factory.h) for the program; `Client` for tests that inject a transport.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/parameter_store.h"
#include "config/ssm/credentials.h"
#include "config/ssm/endpoint.h"
#include "config/ssm/http.h"
#include "config/ssm/retry.h"
#include "config/ssm/settings.h"
#include "config/ssm/signed_send.h"

namespace config::ssm {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{20000};  // per attempt
};

class Client final : public config::ParameterStoreClient {
 public:
  Client(Settings settings, std::unique_ptr<HttpTransport> transport, Runtime runtime,
         ClientOptions options = {});
  // Wipes what it holds that could sign or fetch credentials: the resolved
  // credentials, the metadata session token, and the environment and
  // profile values it was configured from.
  ~Client() override;

  // One request. Errors carry the service's error code and message (never
  // the request's body or headers), or the transport's reason.
  core::Result<std::unique_ptr<config::GetParametersByPathOutput>> GetParametersByPath(
      const config::GetParametersByPathInput& input) override;

 private:
  // The region, asking the instance metadata service when none is
  // configured locally; kept once found.
  core::Result<std::string> Region();

  // Declaration order matters: the metadata and credential members hold
  // references to the ones above them.
  Settings settings_;
  std::unique_ptr<HttpTransport> transport_;
  Runtime runtime_;
  ClientOptions options_;
  // Seconds to add to the local clock when signing; learnt from the
  // service's Date header when it refuses a request as signed at the wrong
  // time, and shared with the security token service.
  SigningClock clock_;
  InstanceMetadata imds_;
  CredentialChain credentials_;
  std::optional<std::string> region_;
};

// The endpoint the parameter store client is configured with, if any (see
// `ConfiguredEndpoint`). The factory calls it so that a malformed one fails
// when the client is created.
core::Result<std::optional<Endpoint>> SsmConfiguredEndpoint(const Settings& settings);

// The error code and message of a failed reply: the code from the
// X-Amzn-ErrorType header or the body's "__type" (without namespace or
// suffix), the message from "message" or "Message".
struct ServiceError {
  std::string code;
  std::string message;
};
ServiceError ParseServiceError(const HttpResponse& response);

// End of public API.

// For the unit tests and the fuzz target only: the parse of a reply.
namespace internal {

core::Result<std::unique_ptr<config::GetParametersByPathOutput>> ParseReply(
    const std::string& body);

}  // namespace internal
}  // namespace config::ssm
