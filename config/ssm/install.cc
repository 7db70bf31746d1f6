// Kept apart from factory.cc so that tests can link the client without the
// configuration library's factory registry.
#include "config/ssm/factory.h"
#include "log/log.h"

namespace config::ssm {

void InstallClientFactory() {
  config::SetParameterStoreClientFactory(
      []() -> core::Result<std::unique_ptr<config::ParameterStoreClient>> {
        auto client = NewClient(Environment::FromProcess());
        if (!client.ok()) logging::Warnf("parameter store client: %s", client.error());
        return client;
      });
}

}  // namespace config::ssm
