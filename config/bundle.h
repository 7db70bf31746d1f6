// A `bundle` option: a choice among named lists of option settings. Selecting
// a list on any source sets the options it names, one level below that
// source in precedence.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_set.h"

namespace config {

class Bundle final : public OptionValue {
 public:
  // Each list holds entries "name=value", or a bare "name" meaning "true".
  using Lists = std::map<std::string, std::vector<std::string>, std::less<>>;

  explicit Bundle(Lists options) : options_(std::move(options)) {}

  // The selected list's name; empty when none is selected.
  std::string String() const override { return selected_; }
  // Selects a list; any other text fails with "invalid bundle value <text>".
  core::MaybeError Set(std::string_view text) override;

  // The selected list as option name to value text. Each entry is split at
  // its first "="; a later entry for the same name replaces an earlier one.
  std::map<std::string, std::string> get() const;

 private:
  Lists options_;
  std::string selected_;
};

}  // namespace config
