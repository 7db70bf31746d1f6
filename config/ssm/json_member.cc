/*
 * Copies out a string member without converting other types: a number or null gives none.
 */
#include "config/ssm/json_member.h"

namespace config::ssm {

std::optional<std::string> JsonString(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace config::ssm
