// du-zave: the Process Helper. The split into the helper and its process
// reader, start-up in a fixed order, confinement, then the request loop on standard input and
// output until the agent closes the pipe.
#include "config/ssm/factory.h"
#include "config/ssm/wipe.h"
#include "du-zave/config_init.h"
#include "du-zave/confine.h"
#include "du-zave/guards.h"
#include "du-zave/self_check.h"
#include "du-zave/serve.h"
#include "du-zave/split.h"
#include "du-zave/startup.h"
#include "log/log.h"
#include "sys/privileged/split.h"

namespace {
constexpr char kCopyright[] = "Copyright (c) Tarnwick. All rights reserved.";
}  // namespace

int main(int argc, char** argv) {
  // Before anything is parsed: no tracer, no inherited descriptor; then
  // the reader keeps the capabilities, this process drops them.
  sys::privileged::HardenAtStart();
  du_zave::SplitAtStart();
  // Until start-up is over, whatever is freed is overwritten first: it may
  // hold a key, a token, a signed request or a reply with credentials.
  config::ssm::WipeFreedMemory(true);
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
  // The store client is gone and the environment's AWS values wiped:
  // nothing secret is left to free, and freeing costs what it did again.
  config::ssm::WipeFreedMemory(false);
  // Every kind of read once, under the filters: a call they refuse ends
  // the helper here rather than empty its answers.
  du_zave::SelfCheck();

  return du_zave::Serve(0, 1);
}
