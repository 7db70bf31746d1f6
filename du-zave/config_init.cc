/*
 * Builds the program's configuration record on first use and runs the start-up parse on it. The
 * order in configInit matters: the hidden switch must be defined before Parse, which sets
 * g_license, and the flag is read only afterwards. Output and exit go through the record's
 * ProcessIO, so a test can replace both.
 */
#include "du-zave/config_init.h"

#include "du-zave/build_info.h"
#include "log/log.h"

namespace du_zave {
namespace {

// Behind the hidden option "license".
bool g_license = false;

config::Config* MakeProgramConfig() {
  auto* cfg = new config::Config;  // never destroyed: read until the process ends
  cfg->Name = "du-zave";
  cfg->EnvPrefix = "ZR";
  cfg->Synopsis = "Tarnwick's Process Helper.";
  cfg->Version = kRelease;
  cfg->BuildVersion = kBuildStamp;
  return cfg;
}

}  // namespace

const char kTermsNotice[] =
    "du-zave, Tarnwick's Process Helper.\n"
    "Copyright (c) Tarnwick. All rights reserved.\n"
    "\n"
    "This program is part of Tarnwick's host monitoring agent and may be used only\n"
    "together with it, under the terms of the licence agreement that came with\n"
    "the agent. It is provided without warranty of any kind, to the extent the\n"
    "law allows. Copying, changing or passing it on is permitted only as that\n"
    "agreement allows.";

config::Config& ProgramConfig() {
  // A function-local static is initialised once, even if threads race to make the first call.
  static config::Config* cfg = MakeProgramConfig();
  return *cfg;
}

void configInit() {
  config::Config& cfg = ProgramConfig();
  cfg.Init();
  cfg.Hide("license");
  cfg.FlagSet->DefineSwitch(&g_license, "license", false, "Print the usage terms of this program");
  if (core::MaybeError err = cfg.Parse(); err.failed()) logging::Fatal{err.error()};
  if (g_license) {
    const config::ProcessIO& io = cfg.processIO();
    *io.out << kTermsNotice << '\n';
    // With a replaced ProcessIO this call may return, and configInit then returns normally.
    io.exit(0);
  }
}

}  // namespace du_zave
