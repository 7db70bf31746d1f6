#include "du-zave/startup.h"

#include "config/config.h"
#include "du-zave/config_init.h"
#include "du-zave/guards.h"
#include "sys/ps/package.h"

namespace du_zave {

void StartUp(int argc, char** argv) {
  config::SaveOwnArgs(argc, argv);
  sys::ps::initPackage();
  executablePath();  // read here, once
  ProgramConfig();   // made here, with its version and build stamp
}

}  // namespace du_zave
