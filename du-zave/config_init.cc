/*
 * Builds the helper's configuration record and runs the start-up step on it. The form of
 * configInit without arguments works on the process's single record, while a caller with its own
 * record passes that in and shares no option state with others. The step has a fixed order:
 * initialise, define the extra switch, parse, then either print the terms and exit or return to
 * the caller.
 */
#include "du-zave/config_init.h"

#include <memory>
#include <string>
#include <string_view>

#include "du-zave/build_info.h"
#include "log/log.h"

namespace du_zave {
namespace {

// The value behind the hidden option "license": a switch that holds its own
// bool, so that each record has one.
class LicenseSwitch final : public config::OptionValue {
 public:
  LicenseSwitch() = default;
  // No copies: value_ points at this object's own on_, and a copied pointer would still lead to
  // the first object's flag.
  LicenseSwitch(const LicenseSwitch&) = delete;
  LicenseSwitch& operator=(const LicenseSwitch&) = delete;

  std::string String() const override { return value_.String(); }
  core::MaybeError Set(std::string_view text) override { return value_.Set(text); }
  bool IsSwitch() const override { return true; }

 private:
  bool on_ = false;
  config::SwitchValue value_{&on_};
};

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

std::unique_ptr<config::Config> NewProgramConfig() {
  auto cfg = std::make_unique<config::Config>();
  cfg->Name = "du-zave";
  cfg->EnvPrefix = "ZR";
  cfg->Synopsis = "Tarnwick's Process Helper.";
  cfg->Version = kRelease;
  cfg->BuildVersion = kBuildStamp;
  return cfg;
}

config::Config& ProgramConfig() {
  // Never destroyed: read until the process ends.
  static config::Config* cfg = NewProgramConfig().release();
  return *cfg;
}

void configInit(config::Config& cfg) {
  cfg.Init();
  cfg.Hide("license");
  // The record takes over the switch, and the reference is read once Parse has set it. Defining it
  // after Parse would be too late for -license to be recognised.
  const config::OptionValue& license = cfg.FlagSet->Define(
      "license", "Print the usage terms of this program", std::make_unique<LicenseSwitch>());
  if (core::MaybeError err = cfg.Parse(); err.failed()) logging::Fatal{err.error()};
  if (license.String() == "true") {
    const config::ProcessIO& io = cfg.processIO();
    *io.out << kTermsNotice << '\n';
    // A test's ProcessIO records the status and comes back, so nothing may follow this call.
    io.exit(0);
  }
}

void configInit() { configInit(ProgramConfig()); }

}  // namespace du_zave
