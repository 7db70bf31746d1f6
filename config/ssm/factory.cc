#include "config/ssm/factory.h"

#include "config/ssm/client.h"
#include "config/ssm/endpoints.h"
#include "config/ssm/http.h"
#include "config/ssm/wipe.h"
#include "log/log.h"

namespace config::ssm {

core::Result<std::unique_ptr<config::ParameterStoreClient>> NewClient(Environment env) {
  // The copy holds every variable, secret keys too.
  auto vars = env.All();
  ProxySettings proxies = ProxySettingsFrom(vars);
  for (auto& [name, value] : vars) WipeText(value);
  auto settings = LoadSettings(std::move(env));
  if (!settings.ok()) return settings.error();
  // A malformed configured endpoint fails now rather than at the first
  // request; one beside FIPS or dual-stack is used, and said so once.
  auto endpoint = SsmConfiguredEndpoint(*settings);
  if (!endpoint.ok()) return endpoint.error();
  if (auto ignored = IgnoredEndpointVariants(*settings, *endpoint)) {
    logging::Warnf("parameter store client: %s", *ignored);
  }
  auto transport = NewHttpTransport(settings->ca_bundle, std::move(proxies));
  std::unique_ptr<config::ParameterStoreClient> client =
      std::make_unique<Client>(std::move(*settings), std::move(transport), DefaultRuntime());
  return client;
}

}  // namespace config::ssm
