/*
 * Copies the process's variables into a map and answers lookups from that copy, so later changes
 * to the process environment are not seen.
 */
#include "config/ssm/environment.h"

#include "config/ssm/wipe.h"
#include "core/text/ascii.h"

extern char** environ;

namespace config::ssm {

Environment Environment::FromProcess() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void Environment::Wipe() {
  // Must come before clear(), which frees the strings without overwriting them.
  for (auto& [name, value] : vars_) WipeText(value);
  vars_.clear();
}

bool Environment::IsTrue(std::string_view name) const {
  auto v = Get(name);
  return v && core::text::AsciiLower(*v) == "true";
}

}  // namespace config::ssm
