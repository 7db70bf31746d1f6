// The helper's start-up work that comes before its own steps in main: the
// package start-up of binding discovery, the executable path and the
// program's configuration record, in that order, on the main thread. None
// of it writes a log line; the logger needs no step of its own (its
// defaults, standard error, no prefix, date and time, level INFO, hold
// from the start).
#pragma once

namespace du_zave {

// Saves the process's arguments for the configuration library
// (config::SaveOwnArgs), then runs, in order: binding discovery's package
// start-up (sys::ps::initPackage: the local host names, namespace support, the
// I/O-counter, descriptor-count and socket-diagnostics probes), the
// executable path (executablePath) and the Config record with its version
// and build stamp (ProgramConfig).
// REQUIRES: called once, as the first thing main does, with main's argc
// and argv, which must stay valid until it returns.
void StartUp(int argc, char** argv);

}  // namespace du_zave
