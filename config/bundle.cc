/*
 * Checks and stores the name of the selected list, and expands that list into option names and
 * values on request.
 */
#include "config/bundle.h"

namespace config {

core::MaybeError Bundle::Set(std::string_view text) {
  // Checked before storing, so a failed Set keeps the earlier selection.
  if (options_.find(text) == options_.end()) {
    return core::Error("invalid bundle value " + std::string(text));
  }
  selected_ = text;
  return core::Ok();
}

std::map<std::string, std::string> Bundle::get() const {
  std::map<std::string, std::string> hits;
  if (selected_.empty()) return hits;
  auto it = options_.find(selected_);
  if (it == options_.end()) return hits;
  for (const std::string& entry : it->second) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      hits[entry] = "true";
    } else {
      // "a=b=c" gives "a" the value "b=c".
      hits[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return hits;
}

}  // namespace config
