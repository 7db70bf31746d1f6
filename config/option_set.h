// The command-line option set: named options with a usage text, a value and
// the value's text form at definition time, a parser for argument lists and
// a record of which options have been set.
//
// Syntax of an argument list, read from the front:
//   -name, --name            a switch becomes true; any other kind takes the
//                            next argument as its value, whatever it looks like
//   -name=value, --name=v    the value after the first "=" (may be empty)
//   --                       consumed; ends the options
// Parsing stops, without error, at the end of the list, at an argument
// shorter than two characters ("-" included) and at one that does not begin
// with "-"; that argument and the rest stay unconsumed (`Args`).
//
// The set never prints and never ends the process: every failure comes back
// as an error value. The only exception is defining a name twice, a
// programming error that stops the process.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace config {

// The value behind one option.
class OptionValue {
 public:
  virtual ~OptionValue() = default;
  // The value's text form.
  virtual std::string String() const = 0;
  // Sets the value from text; the error text is the value's own.
  virtual core::MaybeError Set(std::string_view text) = 0;
  // A switch needs no argument on the command line.
  virtual bool IsSwitch() const { return false; }
};

// A text stored in a string owned by the caller. Setting it never fails.
class TextValue final : public OptionValue {
 public:
  explicit TextValue(std::string* target) : target_(target) {}
  std::string String() const override { return *target_; }
  core::MaybeError Set(std::string_view text) override;

 private:
  std::string* target_;
};

// A switch stored in a bool owned by the caller. Accepts 1 t T TRUE true
// True and 0 f F FALSE false False; any other text fails with "parse error"
// and leaves the switch false.
class SwitchValue final : public OptionValue {
 public:
  explicit SwitchValue(bool* target) : target_(target) {}
  std::string String() const override { return *target_ ? "true" : "false"; }
  core::MaybeError Set(std::string_view text) override;
  bool IsSwitch() const override { return true; }

 private:
  bool* target_;
};

// Reads a switch text the way SwitchValue does; nullopt for any other text.
std::optional<bool> ParseSwitch(std::string_view text);

struct Option {
  std::string name;
  std::string usage;
  std::unique_ptr<OptionValue> value;
  // The value's text form when the option was defined; never changes.
  std::string default_text;
};

class OptionSet {
 public:
  // `name` is the program's name; it only appears in the redefinition stop.
  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  const std::string& name() const { return name_; }

  // Defines an option and returns its value. REQUIRES: `name` is not yet
  // defined; otherwise the process stops with "<set> flag redefined: <name>"
  // ("flag redefined: <name>" for a set without a name).
  OptionValue& Define(std::string name, std::string usage, std::unique_ptr<OptionValue> value);
  // Stores `initial` into *target and defines a text option on it.
  void DefineText(std::string* target, std::string name, const std::string& initial,
                  std::string usage);
  // Stores `initial` into *target and defines a switch on it.
  void DefineSwitch(bool* target, std::string name, bool initial, std::string usage);

  // Parses an argument list (syntax above). On failure parsing stops at
  // once; options set before the failure keep their values and stay set.
  core::MaybeError Parse(std::vector<std::string> args);

  // Sets an option by name; fails with "no such flag -<name>" or the value's
  // own error. On success the option counts as set.
  core::MaybeError Set(std::string_view name, std::string_view text);

  // nullptr when no option has that name.
  const Option* Lookup(std::string_view name) const;
  // Whether the option has been set by Parse or Set.
  bool IsSet(std::string_view name) const { return set_.count(name) != 0; }

  // The options that have been set, in ascending byte order of their names.
  void Visit(const std::function<void(const Option&)>& fn) const;
  // Every defined option, in ascending byte order of their names.
  void VisitAll(const std::function<void(const Option&)>& fn) const;

  // The arguments that the last Parse left unconsumed.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The number of options that have been set.
  size_t NFlag() const { return set_.size(); }
  bool Parsed() const { return parsed_; }

  // The parse state: the parsed flag, the leftover arguments and the set
  // record. Restoring it forgets options set since, but leaves the values
  // they hold as they are.
  struct Snapshot {
    bool parsed = false;
    std::vector<std::string> args;
    std::set<std::string, std::less<>> set;
  };
  Snapshot TakeSnapshot() const { return {parsed_, args_, set_}; }
  void Restore(const Snapshot& s);

 private:
  // Parses one option from the front of args_. False when parsing stops.
  core::Result<bool> parseOne();

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string, std::less<>> set_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace config
