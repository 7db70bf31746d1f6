// Creating the parameter store client for the program.
#pragma once

#include <memory>

#include "config/parameter_store.h"
#include "config/ssm/settings.h"
#include "core/error/error.h"

namespace config::ssm {

// A client configured from `env` the way the service's SDKs configure
// themselves with no settings (see settings.h). Does no network I/O; fails
// only when the local configuration is unusable, including an endpoint
// configuration that cannot work (see `SsmConfiguredEndpoint`).
core::Result<std::unique_ptr<config::ParameterStoreClient>> NewClient(Environment env);

// Installs a factory that builds `NewClient(Environment::FromProcess())`,
// so that `config::Parse` can reach the parameter store. Call once, before
// the configuration is parsed. When the factory fails it logs the reason at
// WARN (the caller reports only that no client could be created).
void InstallClientFactory();

}  // namespace config::ssm
