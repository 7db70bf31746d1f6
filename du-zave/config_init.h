// The helper's configuration: its single `Config` record and the start-up
// step that fills it.
#pragma once

#include <memory>

#include "config/config.h"

namespace du_zave {

// A new record with the helper's identity (name "du-zave", environment
// prefix "ZR", synopsis, release number and build stamp) and no options yet.
std::unique_ptr<config::Config> NewProgramConfig();

// The process's one record, made by NewProgramConfig on the first call; it
// lives until the process ends. The helper's start-up (du-zave/startup.h)
// makes the first call.
config::Config& ProgramConfig();

// The helper's terms notice, printed by -license.
extern const char kTermsNotice[];

// Registers the standard options and the hidden switch "license" on `cfg`,
// then parses the command line, the ZR_ environment, the configuration
// files and the parameter store. Returns only when the helper is to go on
// starting: a printing switch ends the process with status 0 after its
// output (through the record's ProcessIO), a configuration error with one
// FATAL line and status 1. The switch belongs to the record, so that every
// record (a test's, say) can be set up once.
// REQUIRES: called once per record, after the log level and prefix are set.
void configInit(config::Config& cfg);
// The same on ProgramConfig(), as main does.
void configInit();

}  // namespace du_zave
