// The helper's configuration: its single `Config` record and the start-up
// step that fills it.
#pragma once

#include "config/config.h"

namespace du_zave {

// The process's one record, made on the first call with its identity (name
// "du-zave", environment prefix "ZR", synopsis, release number and build
// stamp); it lives until the process ends. The helper's start-up
// (du-zave/startup.h) makes the first call.
config::Config& ProgramConfig();

// The helper's terms notice, printed by -license.
extern const char kTermsNotice[];

// Registers the standard options and the hidden switch "license", then
// parses the command line, the ZR_ environment, the configuration files
// and the parameter store. Returns only when the helper is to go on
// starting: a printing switch ends the process with status 0 after its
// output, a configuration error with one FATAL line and status 1.
// REQUIRES: called once, from main, after the log level and prefix are set.
void configInit();

}  // namespace du_zave
