#include "config/ssm/factory.h"

#include "config/ssm/client.h"
#include "config/ssm/http.h"
#include "config/ssm/wipe.h"

namespace config::ssm {

core::Result<std::unique_ptr<config::ParameterStoreClient>> NewClient(Environment env) {
  // The copy holds every variable, secret keys too.
  auto vars = env.All();
  ProxySettings proxies = ProxySettingsFrom(vars);
  for (auto& [name, value] : vars) WipeText(value);
  auto settings = LoadSettings(std::move(env));
  if (!settings.ok()) return settings.error();
  // A malformed configured endpoint, or one together with FIPS or
  // dual-stack, fails now rather than at the first request.
  if (auto endpoint = SsmConfiguredEndpoint(*settings); !endpoint.ok()) {
    return endpoint.error();
  }
  auto transport = NewHttpTransport(settings->ca_bundle, std::move(proxies));
  std::unique_ptr<config::ParameterStoreClient> client =
      std::make_unique<Client>(std::move(*settings), std::move(transport), DefaultRuntime());
  return client;
}

}  // namespace config::ssm
