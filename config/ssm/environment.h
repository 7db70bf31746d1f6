// The environment as the client reads it: a snapshot taken once, so that
// every setting is read from the same values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace config::ssm {

// A snapshot of environment variables. Empty values count as unset.
class Environment {
 public:
  Environment() = default;
  explicit Environment(const std::map<std::string, std::string>& vars)
      : vars_(vars.begin(), vars.end()) {}
  static Environment FromProcess();

  std::optional<std::string> Get(std::string_view name) const;
  // Every variable, empty ones included.
  std::map<std::string, std::string> All() const { return {vars_.begin(), vars_.end()}; }
  // Whether the variable holds "true" in any case.
  bool IsTrue(std::string_view name) const;
  // Overwrites every value in memory, then forgets all variables.
  void Wipe();

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace config::ssm
