#include "config/ssm/factory.h"

#include "config/ssm/client.h"
#include "config/ssm/http.h"

namespace config::ssm {

core::Result<std::unique_ptr<config::ParameterStoreClient>> NewClient(Environment env) {
  auto settings = LoadSettings(std::move(env));
  if (!settings.ok()) return settings.error();
  // A malformed configured endpoint, or one together with FIPS or
  // dual-stack, fails now rather than at the first request.
  if (auto endpoint = SsmConfiguredEndpoint(*settings); !endpoint.ok()) {
    return endpoint.error();
  }
  auto transport = NewCurlTransport(settings->ca_bundle);
  std::unique_ptr<config::ParameterStoreClient> client =
      std::make_unique<Client>(std::move(*settings), std::move(transport), DefaultRuntime());
  return client;
}

}  // namespace config::ssm
