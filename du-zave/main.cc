// du-zave: the Process Helper. Start-up in a fixed order, confinement, then
// the request loop on standard input and output until the agent closes the
// pipe.
#include "config/ssm/factory.h"
#include "du-zave/config_init.h"
#include "du-zave/confine.h"
#include "du-zave/guards.h"
#include "du-zave/serve.h"
#include "du-zave/startup.h"
#include "log/log.h"

namespace {
constexpr char kCopyright[] = "Copyright (c) Tarnwick. All rights reserved.";
}  // namespace

int main(int argc, char** argv) {
  du_zave::StartUp(argc, argv);
  // The helper runs a single thread of work, the request loop; nothing in
  // it starts threads, so there is nothing to limit here.
  logging::SetLevel(logging::INFO);
  logging::SetPrefix("[du-zave] ");

  config::ssm::InstallClientFactory();
  du_zave::configInit();

  const auto& cfg = du_zave::ProgramConfig();
  logging::Debugf("du-zave version %s starting. Build %s. %s", cfg.Version, cfg.BuildVersion,
                  kCopyright);

  if (core::MaybeError err = du_zave::checkSelf(); err.failed()) logging::Fatalln{err.error()};
  du_zave::Confine();

  return du_zave::Serve(0, 1);
}
