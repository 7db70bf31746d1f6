#include "config/option_set.h"

#include "core/os/abort.h"
#include "core/text/format.h"

namespace config {

core::MaybeError TextValue::Set(std::string_view text) {
  target_->assign(text);
  return core::Ok();
}

std::optional<bool> ParseSwitch(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

core::MaybeError SwitchValue::Set(std::string_view text) {
  // The target is written before the failure is reported, so a rejected text turns an earlier true
  // into false.
  std::optional<bool> v = ParseSwitch(text);
  *target_ = v.value_or(false);
  if (!v) return core::Error("parse error");
  return core::Ok();
}

OptionValue& OptionSet::Define(std::string name, std::string usage,
                               std::unique_ptr<OptionValue> value) {
  if (options_.count(name) != 0) {
    std::string msg = name_.empty() ? core::text::Format("flag redefined: %s", name)
                                    : core::text::Format("%s flag redefined: %s", name_, name);
    core::os::PrintAndAbort(msg);
  }
  Option opt;
  opt.name = name;
  opt.usage = std::move(usage);
  // Must run before `value` is moved into the option. It fixes the default as text, which later
  // calls of Set do not touch.
  opt.default_text = value->String();
  opt.value = std::move(value);
  // Map nodes stay in place when others are added, so the returned reference survives later
  // definitions.
  auto it = options_.emplace(std::move(name), std::move(opt)).first;
  return *it->second.value;
}

void OptionSet::DefineText(std::string* target, std::string name, const std::string& initial,
                           std::string usage) {
  *target = initial;
  // *target must already hold `initial` here, because Define reads the default text through it.
  // The pointer is kept, so the string has to outlive the use of this option.
  Define(std::move(name), std::move(usage), std::make_unique<TextValue>(target));
}

void OptionSet::DefineSwitch(bool* target, std::string name, bool initial, std::string usage) {
  *target = initial;
  Define(std::move(name), std::move(usage), std::make_unique<SwitchValue>(target));
}

core::MaybeError OptionSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  for (;;) {
    core::Result<bool> more = parseOne();
    if (more.failed()) return more.error();
    if (!*more) return core::Ok();
  }
}

core::Result<bool> OptionSet::parseOne() {
  if (args_.empty()) return false;
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return core::Error(core::text::Format("bad flag syntax: %s", arg));
  }
  // From here on the argument counts as consumed. A malformed one such as "---b" is still in args_
  // after its error, while an undefined "-x" is gone.
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // A "=" in first place is part of no name: it was rejected above.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    // The value is copied out before the name is cut. For "--s=x=y" the name starts as "s=x=y", eq
    // is 1, the value becomes "x=y" and the name "s".
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = options_.find(name);
  if (it == options_.end()) {
    return core::Error(core::text::Format("flag provided but not defined: -%s", name));
  }
  OptionValue& v = *it->second.value;
  if (v.IsSwitch()) {
    // The next argument is left alone: in "-b false" the switch becomes true, and "false" then
    // ends the parsing.
    if (!has_value) value = "true";
    if (core::MaybeError err = v.Set(value); err.failed()) {
      return core::Error(
          core::text::Format("invalid boolean value %q for -%s: %v", value, name, err.error()));
    }
  } else {
    if (!has_value) {
      if (args_.empty())
        return core::Error(core::text::Format("flag needs an argument: -%s", name));
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (core::MaybeError err = v.Set(value); err.failed()) {
      return core::Error(
          core::text::Format("invalid value %q for flag -%s: %v", value, name, err.error()));
    }
  }
  set_.insert(name);
  return true;
}

core::MaybeError OptionSet::Set(std::string_view name, std::string_view text) {
  auto it = options_.find(name);
  if (it == options_.end()) return core::Error(core::text::Format("no such flag -%v", name));
  // Returns before the name is recorded, though a switch that rejected the text has already become
  // false.
  RETURN_IF_ERROR(it->second.value->Set(text));
  set_.emplace(name);
  return core::Ok();
}

const Option* OptionSet::Lookup(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

// The lookup result is used unchecked: Parse and Set record only names found in options_, and
// options are not removed.
void OptionSet::Visit(const std::function<void(const Option&)>& fn) const {
  // set_ is ordered by name, like options_.
  for (const std::string& name : set_) fn(options_.find(name)->second);
}

void OptionSet::VisitAll(const std::function<void(const Option&)>& fn) const {
  for (const auto& [name, opt] : options_) fn(opt);
}

// The snapshot should come from this same set, since Visit expects each restored name to be
// defined here.
void OptionSet::Restore(const Snapshot& s) {
  parsed_ = s.parsed;
  args_ = s.args;
  set_ = s.set;
}

}  // namespace config
